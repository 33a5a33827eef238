// Where an upload chunk ends and how it is compressed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/gzip.h"

namespace runner::output {

// The length of the chunk in `read` (bytes taken from the spill file, at
// most one chunk size). All the unread bytes form the chunk as they are;
// otherwise the chunk ends after the last newline, so no entry is split,
// unless there is none: a single entry longer than a chunk is cut.
size_t ChunkLength(std::string_view read, bool is_all_unread);

// Compresses the chunks of one log, one after the other, keeping what the
// compression needs from one chunk to the next. No lock: one caller at a
// time.
class ChunkCompressor {
 public:
  // One complete gzip stream of `data` at the default level (6), made in
  // one call, so there is no separate finishing step to fail; valid until
  // the next call. Errors: "failed to gzip log data: <cause>".
  core::Result<std::string_view> Gzip(std::string_view data);

 private:
  core::GzipCompressor gzip_{core::kGzipDefaultLevel};
};

}  // namespace runner::output
