/*
 * Runs a table of job ids against one temporary working directory and expects either an exact
 * error message or the output read back.
 */
#include "runner/job/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/temp_dir.h"

namespace runner::job {
namespace {

namespace fs = std::filesystem;

TEST(ReadJobOutput, PathsAndIds) {
  testsupport::TempDir dir;
  // The last component becomes a directory too, so job-1 has something at its output path that is
  // not a regular file.
  fs::create_directories(dir.path() / "job-1" / "tollmarsh" / "output");
  dir.Write("job-2/tollmarsh/output", "");
  dir.Write("job-3/tollmarsh/output", "line\n");
  struct Case {
    std::string id;
    std::string error;
    // Compared only when error is empty: nullopt means no output file, an empty string a file of
    // zero bytes.
    std::optional<std::string> output;
  };
  // Nothing is created for job-4, which makes it the missing-file case.
  const Case cases[] = {
      {"job-1", "output path " + dir.str() + "/job-1/tollmarsh/output is not a regular file", {}},
      {"job-2", "", std::string()},
      {"job-3", "", std::string("line\n")},
      {"job-4", "", std::nullopt},
      {"../job-3", "invalid job id \"../job-3\"", {}},
      {"a/b", "invalid job id \"a/b\"", {}},
      {"a\\b", "invalid job id \"a\\\\b\"", {}},
      {"x..y", "invalid job id \"x..y\"", {}},
      {"", "invalid job id \"\"", {}},
      {".", "invalid job id \".\"", {}},
      {"varn-runner-log", "invalid job id \"varn-runner-log\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = ReadJobOutput(dir.str(), c.id);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so *got below is never reached without a value.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.output);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace runner::job
