// The flat JSON objects of log records: every key and value a JSON string,
// keys in ascending byte order. Strings are written in the byte form of the
// shared escaper (core::JsonEscaping::kBytes): only the double quote, the
// backslash and the bytes below 0x20 are escaped, so UTF-8 text, invalid
// sequences, 0x7F and "/" pass unchanged.
#pragma once

#include <google/protobuf/map.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace structlog {

// Key and value views of one object, in any order, keys distinct.
using JsonEntries = std::vector<std::pair<std::string_view, std::string_view>>;

// " {...}": a space, then the object of `entries` with keys sorted; the
// empty text when there are none. Room for 64 bytes per key is reserved
// first, which holds most records without growing.
std::string ObjectJson(JsonEntries entries);

// " {...}": a space, then the object of the entries of `data` whose keys are
// not in `excluded`, keys sorted; the empty text when no entry remains.
std::string DataJson(const google::protobuf::Map<std::string, std::string>& data,
                     std::initializer_list<std::string_view> excluded);

}  // namespace structlog
