/*
 * Checks the id rule against the runner's reserved names and a table of accepted and refused ids,
 * including the length limit at 128 and 129 bytes.
 */
#include "runner/job/job_id.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "runner/workdir/workdir.h"

namespace runner::job {
namespace {

TEST(JobId, RefusesIdsThatNameTheRunnersOwnEntriesOrClimbOut) {
  for (std::string_view id : workdir::kOwnEntryNames) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(IsValidJobId(id));
  }
  // Ids with a NUL byte are built with an explicit length, since a plain literal would end at the
  // NUL: 16 counts the 15 characters of the name and the NUL after it.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"job-1", true},
      {"0f9c2b7e-5d1a-4c8e-9a3b-2e6f1d7c4a90", true},
      {"config.yaml.old", true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"x..y", false},
      {"a/b", false},
      {"a\\b", false},
      {"/abs", false},
      {std::string(1, '\0'), false},
      {std::string("varn-runner-log\0", 16), false},
      {std::string("job\0/..", 7), false},
      {"a+b", false},
      {"a b", false},
      {"job-\xc3\xa9", false},
      {"-job", false},
      {"_job", false},
      {"Job_1.build-2", true},
      {std::string(128, 'j'), true},
      {std::string(129, 'j'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsValidJobId(c.id), c.valid);
    // The status must agree with the predicate for each id.
    auto checked = CheckJobId(c.id);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().Message(), "invalid job id " + core::Quote(c.id));
    }
  }
}

}  // namespace
}  // namespace runner::job
