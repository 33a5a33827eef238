#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace core {

namespace {

// zlib's window of 32 KiB with a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
// zlib counts the bytes of one call in an unsigned int.
constexpr size_t kMaxPiece = UINT_MAX;

Error ZlibError(int code, const z_stream& zs) {
  return Error::New("zlib: " + std::string(zs.msg != nullptr ? zs.msg : zError(code)));
}

// Hands zlib the next piece of `data` once it has taken the last one.
void FeedInput(z_stream& zs, std::string_view data) {
  if (zs.avail_in != 0) return;
  size_t taken = zs.total_in;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + taken));
  zs.avail_in = static_cast<uInt>(std::min(data.size() - taken, kMaxPiece));
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(ZlibError(rc, zs));
  std::unique_ptr<z_stream, int (*)(z_stream*)> end_on_failure(&zs, deflateEnd);
  // Stored blocks are a little larger than the data; compressed text is a
  // fraction of it, so start small and grow rather than reserve zlib's
  // worst-case bound, which keeps an upload's memory low.
  std::string out(level == kGzipStored ? deflateBound(&zs, static_cast<uLong>(data.size()))
                                       : std::max<size_t>(data.size() / 4, 4096),
                  '\0');
  for (;;) {
    FeedInput(zs, data);
    const bool all_given = zs.total_in + zs.avail_in == data.size();
    if (zs.total_out == out.size()) out.resize(out.size() + out.size() / 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - zs.total_out, kMaxPiece));
    rc = deflate(&zs, all_given ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // Short of the end, zlib stops only when it has filled the output or
    // taken all the input it was given.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (all_given && zs.avail_out != 0)) {
      return Fail(ZlibError(rc, zs));
    }
  }
  out.resize(zs.total_out);
  out.shrink_to_fit();
  end_on_failure.release();
  rc = deflateEnd(&zs);
  if (rc != Z_OK) {
    return Fail(
        Error::WithDetail(ZlibError(rc, zs).Message(), std::make_shared<GzipFinishError>()));
  }
  return out;
}

Result<std::string> GzipDecompress(std::string_view member) {
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return Fail(ZlibError(rc, zs));
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  std::string out;
  char buf[64 * 1024];
  do {
    FeedInput(zs, member);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Z_BUF_ERROR: no progress was possible, every byte given was taken.
  if (rc == Z_BUF_ERROR) return Fail("gzip member is incomplete");
  if (rc != Z_STREAM_END) return Fail(ZlibError(rc, zs));
  if (size_t after = member.size() - zs.total_in; after != 0) {
    return Fail(std::to_string(after) + " bytes after the gzip member");
  }
  return out;
}

}  // namespace core
