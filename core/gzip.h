// gzip members in memory: the step log's upload chunks and the schemas'
// compressed descriptors. Compression is libdeflate's (a whole buffer in one
// call, about twice as fast as zlib at the same level for a few per cent
// more bytes); decompression is zlib's, the reader every consumer of these
// members has.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// The levels of zlib's scale: 0 stores the data in uncompressed blocks, 1 to
// 9 trade speed for size.
inline constexpr int kGzipStored = 0;
inline constexpr int kGzipDefaultLevel = 6;
inline constexpr int kGzipBestLevel = 9;

// `data` as one complete gzip member (no file name, no time stamp) at
// `level`. Errors: "gzip: no compression level N (0 to 9)", "libdeflate: out
// of memory".
Result<std::string> GzipCompress(std::string_view data, int level);

// The data of `member`, which must be exactly one complete gzip member.
// Errors read "zlib: <reason>", "gzip member is incomplete" or
// "N bytes after the gzip member".
Result<std::string> GzipDecompress(std::string_view member);

}  // namespace core
