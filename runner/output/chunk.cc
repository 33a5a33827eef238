#include "runner/output/chunk.h"

#include <zlib.h>

#include <algorithm>

namespace runner::output {

namespace {

// zlib's window of 32 KiB with a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

core::Error ZlibError(int code, const z_stream& zs) {
  return core::Error::New("zlib: " + std::string(zs.msg != nullptr ? zs.msg : zError(code)));
}

}  // namespace

size_t ChunkLength(std::string_view read, bool is_all_unread) {
  if (is_all_unread) return read.size();
  size_t nl = read.rfind('\n');
  return nl == std::string_view::npos ? read.size() : nl + 1;
}

core::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return core::Fail(core::Wrap(ZlibError(rc, zs), "failed to gzip log data"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // Log text shrinks to a fraction of its size; start small and grow rather
  // than reserve zlib's worst-case bound, to keep the upload's memory low.
  std::string out(std::max<size_t>(data.size() / 4, 4096), '\0');
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || zs.avail_out != 0) {
      core::Error err = ZlibError(rc, zs);
      deflateEnd(&zs);
      return core::Fail(core::Wrap(err, "failed to gzip log data"));
    }
    out.resize(out.size() + out.size() / 2);
  }
  out.resize(zs.total_out);
  out.shrink_to_fit();
  rc = deflateEnd(&zs);
  if (rc != Z_OK) return core::Fail(core::Wrap(ZlibError(rc, zs), "failed to finalize gzip"));
  return out;
}

}  // namespace runner::output
