#include "testsupport/object_store.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

namespace testsupport {

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    ADD_FAILURE() << "inflateInit2 failed";
    return "";
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[64 * 1024];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "not a complete gzip stream: zlib " << rc;
  if (zs.avail_in != 0) ADD_FAILURE() << zs.avail_in << " bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

std::vector<LogLine> SplitLogLines(std::string_view text) {
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      ADD_FAILURE() << "log text does not end in a newline";
      break;
    }
    LogLine line;
    line.raw = std::string(text.substr(start, nl - start));
    try {
      auto j = nlohmann::json::parse(line.raw);
      line.date = j.at("date").get<std::string>();
      line.log = j.at("log").get<std::string>();
      line.stream = j.at("stream").get<std::string>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a log entry: " << line.raw << ": " << e.what();
    }
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

}  // namespace testsupport
