// gzip members in memory: the step log's upload chunks and the schemas'
// compressed descriptors. Compression is libdeflate's (a whole buffer in one
// call, about twice as fast as zlib at the same level for a few per cent
// more bytes); decompression is zlib's, the reader every consumer of these
// members has.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct libdeflate_compressor;

namespace core {

// The levels of zlib's scale: 0 stores the data in uncompressed blocks, 1 to
// 9 trade speed for size.
inline constexpr int kGzipStored = 0;
inline constexpr int kGzipDefaultLevel = 6;
inline constexpr int kGzipBestLevel = 9;

// Makes member after member at one level. It keeps libdeflate's compressor
// (large tables, made on first use) and the buffer the members are made
// in, so a run of members allocates nothing once the buffer has grown to
// the bound of the largest. No lock: one caller at a time.
class GzipCompressor {
 public:
  explicit GzipCompressor(int level);
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;
  ~GzipCompressor();

  // `data` as one complete gzip member (no file name, no time stamp), in
  // the compressor's buffer: valid until the next call or the compressor's
  // end. Errors: "gzip: no compression level N (0 to 9)", "libdeflate: out
  // of memory".
  Result<std::string_view> Compress(std::string_view data);

 private:
  struct Free {
    void operator()(libdeflate_compressor* c) const;
  };
  int level_;
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
  std::string member_;
};

// `data` as one complete gzip member at `level`, in a string of its own;
// the errors of GzipCompressor::Compress.
Result<std::string> GzipCompress(std::string_view data, int level);

// The data of `member`, which must be exactly one complete gzip member.
// Errors read "zlib: <reason>", "gzip member is incomplete" or
// "N bytes after the gzip member".
Result<std::string> GzipDecompress(std::string_view member);

}  // namespace core
