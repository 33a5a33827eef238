// gzip wrapping for descriptors.
#pragma once

#include <string>
#include <string_view>

namespace schema {

// `data` as one gzip member of stored (uncompressed) DEFLATE blocks: readers
// only ever need to get the bytes back, and stored blocks cost no CPU.
std::string GzipStored(std::string_view data);

}  // namespace schema
