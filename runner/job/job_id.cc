/*
 * Tests a job id for length, first character, remaining characters, double dots and reserved
 * names, and turns a refusal into an error that quotes the id.
 */
#include "runner/job/job_id.h"

#include <algorithm>

#include "core/text.h"
#include "runner/workdir/workdir.h"

namespace runner::job {

namespace {

// Compares ASCII ranges directly, so the locale has no say and a byte of a UTF-8 character never
// passes.
bool IsAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsValidJobId(std::string_view id) {
  // The first character rules out "", ".", ".." and every hidden entry
  // (temporary files among them).
  if (id.empty() || id.size() > kMaxJobIdLength || !IsAlphanumeric(id[0])) return false;
  const bool grammar = std::all_of(id.begin() + 1, id.end(), [](char c) {
    return IsAlphanumeric(c) || c == '_' || c == '.' || c == '-';
  });
  if (!grammar || id.find("..") != std::string_view::npos) return false;
  // Compares whole names, so "config.yaml.old" passes.
  return std::ranges::find(workdir::kOwnEntryNames, id) == std::end(workdir::kOwnEntryNames);
}

core::Status CheckJobId(std::string_view id) {
  if (IsValidJobId(id)) return core::Ok();
  return core::Fail("invalid job id " + core::Quote(id));
}

}  // namespace runner::job
