#include "testsupport/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testsupport {
namespace {

// The doubles decode what the runner sends in exactly one form, so a runner
// that sent another (the other alphabet, padding dropped) fails its test.
TEST(DecodeBase64, AcceptsOnlyItsOwnForm) {
  struct Case {
    std::string text;
    Base64Form form;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"aGk=", Base64Form::kStandard, "hi"},
      {"aGk", Base64Form::kStandard, std::nullopt},
      {"", Base64Form::kStandard, ""},
      {"+/8=", Base64Form::kStandard, "\xfb\xff"},
      {"-_8=", Base64Form::kStandard, std::nullopt},
      {"-_8=", Base64Form::kUrl, "\xfb\xff"},
      {"+/8=", Base64Form::kUrl, std::nullopt},
      {"-_8", Base64Form::kUrl, std::nullopt},
      {"-_8", Base64Form::kRawUrl, "\xfb\xff"},
      {"-_8=", Base64Form::kRawUrl, std::nullopt},
      {"aGVsbG8", Base64Form::kRawUrl, "hello"},
      {"aGVsbG", Base64Form::kRawUrl, "hell"},
      {"aGVsb", Base64Form::kRawUrl, std::nullopt},
      {"aG=k", Base64Form::kStandard, std::nullopt},
      {"aGk==", Base64Form::kStandard, std::nullopt},
      {"aG k=", Base64Form::kStandard, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " as form " + std::to_string(static_cast<int>(c.form)));
    EXPECT_EQ(DecodeBase64(c.text, c.form), c.want);
  }
}

}  // namespace
}  // namespace testsupport
