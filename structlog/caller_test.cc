#include "structlog/caller.h"

#include <gtest/gtest.h>

namespace structlog {
namespace {

TEST(ShortenPath, FromTheCodeHostOrTheLastSlash) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"git.tollmarsh.com/tollmarsh-runner/structlog/logger.cc",
       "git.tollmarsh.com/tollmarsh-runner/structlog/logger.cc"},
      {"/build/x/git.tollmarsh.com/a/git.tollmarsh.com/b/c.cc", "git.tollmarsh.com/b/c.cc"},
      {"/usr/include/c++/12/bits/std_function.h", "/std_function.h"},
      {"src/file.cc", "/file.cc"},
      {"/file.cc", "/file.cc"},  // the cut would be at the start
      {"file.cc", "file.cc"},    // no slash
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenPath(c.in), c.out) << c.in;
}

TEST(QualifiedFunctionName, NameWithoutReturnTypeParametersAndQualifiers) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"int main()", "main"},
      {"void structlog::{anonymous}::Suite_Case_Test::TestBody()",
       "structlog::{anonymous}::Suite_Case_Test::TestBody"},
      {"static int a::B<T>::f(int, T) [with T = double]", "a::B<T>::f"},
      {"a::B<double>::f(int, double)::<lambda()>", "a::B<double>::f::<lambda()>"},
      {"int C::operator()(int) const", "C::operator()"},
      {"bool C::operator<(const C&) const", "C::operator<"},
      {"C& C::operator<<=(int)", "C::operator<<="},
      {"C::operator int() const", "C::operator int"},
      {"std::vector<std::pair<int, int> > ns::Make(std::function<void(int)>) noexcept", "ns::Make"},
      {"virtual void ns::Impl::Run() &&", "ns::Impl::Run"},
      {"ns::Type::Type(std::string)", "ns::Type::Type"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.in), c.out) << c.in;
}

TEST(CallerOf, ThisCallSite) {
  const auto here = std::source_location::current();
  const Caller caller = CallerOf(here);
  EXPECT_EQ(caller.file, "git.tollmarsh.com/tollmarsh-runner/structlog/caller_test.cc");
  EXPECT_EQ(caller.line, static_cast<int>(here.line()));
  EXPECT_EQ(caller.function, "structlog::{anonymous}::CallerOf_ThisCallSite_Test::TestBody");
}

}  // namespace
}  // namespace structlog
