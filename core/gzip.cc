#include "core/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace core {

namespace {

// zlib's window of 32 KiB with a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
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

GzipCompressor::GzipCompressor(int level) : level_(level) {}
GzipCompressor::~GzipCompressor() = default;

void GzipCompressor::Free::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

Result<std::string_view> GzipCompressor::Compress(std::string_view data) {
  if (level_ < kGzipStored || level_ > kGzipBestLevel) {
    return Fail("gzip: no compression level " + std::to_string(level_) + " (0 to 9)");
  }
  if (!compressor_) {
    compressor_.reset(libdeflate_alloc_compressor(level_));
    if (!compressor_) return Fail("libdeflate: out of memory");
  }
  // The bound is a little more than the data, yet only the pages the member
  // fills are ever touched (nothing is written to the rest first, and the
  // last member is dropped before, so nothing is copied), so the memory the
  // buffer holds stays near the largest compressed size.
  const size_t bound = libdeflate_gzip_compress_bound(compressor_.get(), data.size());
  member_.clear();
  member_.resize_and_overwrite(bound, [&](char* buf, size_t room) {
    return libdeflate_gzip_compress(compressor_.get(), data.data(), data.size(), buf, room);
  });
  // Within the bound the member always fits.
  if (member_.empty()) return Fail("libdeflate: gzip member larger than its bound");
  return std::string_view(member_);
}

Result<std::string> GzipCompress(std::string_view data, int level) {
  GzipCompressor compressor(level);
  Result<std::string_view> member = compressor.Compress(data);
  if (!member) return Fail(member.error());
  return std::string(*member);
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
