#include "schema/enum_string.h"

#include <gtest/gtest.h>

#include <string>

#include "varn/varn_service.pb.h"

namespace schema {
namespace {

using api::varn::Result;

// The log lines' names of results, origins and modes: without the prefix
// the enum's values share, whole where a value's name lacks it, and the
// number where the enum declares none.
TEST(EnumString, WithoutThePrefixOrAsTheNumber) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {EnumString(api::varn::RESULT_TIMED_OUT), "RESULT_TIMED_OUT"},
      {EnumString(static_cast<Result>(-1)), "-1"},
      {ShortEnumString(api::varn::RESULT_SUCCESS, "RESULT_"), "SUCCESS"},
      {ShortEnumString(api::varn::RESULT_TIMED_OUT, "RESULT_"), "TIMED_OUT"},
      {ShortEnumString(api::varn::RESULT_UNKNOWN, "RESULT_"), "UNKNOWN"},
      {ShortEnumString(static_cast<Result>(42), "RESULT_"), "42"},
      {ShortEnumString(api::varn::VARN_JOB_ORIGIN_JIRA_OPERATION, "VARN_JOB_ORIGIN_"),
       "JIRA_OPERATION"},
      {ShortEnumString(api::varn::MODE_UNKNOWN, "MODE_"), "UNKNOWN"},
      {ShortEnumString(api::varn::NATIVE, "MODE_"), "NATIVE"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace schema
