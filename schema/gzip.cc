#include "schema/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace schema {

std::string GzipStored(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_NO_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // deflateBound guarantees room for the whole stream in one call.
  if (rc != Z_STREAM_END) throw std::logic_error("gzip: stream did not end");
  return out;
}

}  // namespace schema
