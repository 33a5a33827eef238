// The executable links libcurl through its HTTP transport; the linker drops a
// shared library that nothing references, so the programs that stand beside
// the executable keep it by naming one of its functions.
#pragma once

#include <curl/curl.h>

namespace bench_startup {

inline int KeepLibraries() {
  auto* volatile keep = &curl_version;
  return keep == nullptr ? 1 : 0;
}

}  // namespace bench_startup
