// The request fields that query-string binding must leave alone.
//
// A binding that leaves request fields to the query string has a filter: the
// fields that its body field and its path variables fill already, so that a
// query key cannot overwrite them. The set is held as a double-array trie over
// the dotted parts of the field paths: an encoding of each part as a code
// (from 0, in order of first appearance; one more code ends a path) and the
// two integer arrays base and check, where a node at index s has its child of
// code c at t = base[s] + c exactly when check[t] == s + 1. The single field
// resource_id is the encoding {resource_id: 0}, base 1, 1, 0, check 0, 1, 2.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace schema::routes {

class QueryParameterFilter {
 public:
  // The filter of `field_paths` ("body" when the body names a field, then the
  // path variables in template order). An empty list gives an empty filter:
  // no codes, no arrays.
  static QueryParameterFilter Build(std::span<const std::string> field_paths);
  // The filter whose parts Build made ahead of time: the field paths, the
  // names of codes 0, 1, ... and the two arrays, taken as they are.
  static QueryParameterFilter FromParts(std::vector<std::string> fields,
                                        std::span<const std::string_view> codes,
                                        std::vector<int> base, std::vector<int> check);

  const std::vector<std::string>& Fields() const { return fields_; }
  const std::map<std::string, int, std::less<>>& Encoding() const { return encoding_; }
  const std::vector<int>& Base() const { return base_; }
  const std::vector<int>& Check() const { return check_; }

  // True when query binding must skip the key `field_path`: the path or a
  // leading part of it ("resource" of "resource.id") is in the set.
  bool Skips(std::string_view field_path) const;

  friend bool operator==(const QueryParameterFilter&, const QueryParameterFilter&) = default;

 private:
  std::vector<std::string> fields_;
  std::map<std::string, int, std::less<>> encoding_;
  std::vector<int> base_;
  std::vector<int> check_;
};

}  // namespace schema::routes
