// gzip members in memory, on zlib: the step log's upload chunks and the
// schemas' compressed descriptors.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// zlib's levels: 0 stores the data in uncompressed blocks, 1 to 9 trade
// speed for size.
inline constexpr int kGzipStored = 0;
inline constexpr int kGzipDefaultLevel = 6;

// Marks a failure to close the stream once all the data went in (zlib's
// deflateEnd), which a caller may report apart from a failure to compress.
struct GzipFinishError : ErrorDetail {};

// `data` as one complete gzip member (no file name, no time stamp) at
// `level`. Errors read "zlib: <reason>".
Result<std::string> GzipCompress(std::string_view data, int level);

// The data of `member`, which must be exactly one complete gzip member.
// Errors read "zlib: <reason>", "gzip member is incomplete" or
// "N bytes after the gzip member".
Result<std::string> GzipDecompress(std::string_view member);

}  // namespace core
