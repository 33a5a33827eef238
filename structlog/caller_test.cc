/*
 * Checks how a source location turns into the file and function name of a record. Two tables feed
 * fixed strings to ShortenPath and QualifiedFunctionName, so their results do not depend on the
 * compiler in use. The later tests pass text that the running compiler produces, first for a few
 * function shapes and then for a whole call site through CallerOf.
 */
#include "structlog/caller.h"

#include <gtest/gtest.h>

#include <source_location>

namespace structlog {
namespace {

TEST(ShortenPath, FromTheCodeHostOrTheLastSlash) {
  struct Case {
    std::string in, out;
  };
  // The search runs from the end, so of two prefixes in a path the later one wins. Without a
  // prefix, "src/file.cc" is cut at index 3 and keeps its slash.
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

// The parser walks over return types and stops at the first name followed directly by a parameter
// list. In "void (* ns::Callback(int))(int)", "void" has a space after it and is passed over, the
// bracket and star are skipped one by one, and ns::Callback ends the search. In
// "ns::Widget::Lambdas() const::<lambda(int)>" a "::" follows the qualifiers, so "() const" is
// dropped and the name goes on to the lambda.
TEST(QualifiedFunctionName, NameWithoutReturnTypeParametersAndQualifiers) {
  struct Case {
    std::string in, out;
  };
  // As GCC writes them.
  const Case cases[] = {
      {"int main()", "main"},
      {"void structlog::{anonymous}::Suite_Case_Test::TestBody()",
       "structlog::{anonymous}::Suite_Case_Test::TestBody"},
      // Leading specifiers and return types that hold spaces, pointers and
      // references.
      {"static const char* ns::Widget::Label()", "ns::Widget::Label"},
      {"virtual const std::string& ns::Widget::Describe() const", "ns::Widget::Describe"},
      {"static int a::B<T>::f(int, T) [with T = double]", "a::B<T>::f"},
      {"static std::vector<std::pair<_FIter, _FIter> > ns::Arr<T, N>::Make("
       "std::function<void(int)>) [with T = int; int N = 3]",
       "ns::Arr<T, N>::Make"},
      {"std::vector<std::pair<int, int> > ns::Make(std::function<void(int)>) noexcept", "ns::Make"},
      {"inline constexpr unsigned int ns::Count()", "ns::Count"},
      {"decltype(auto) ns::Dec()", "ns::Dec"},
      {"decltype (g(t)) ns::Sum(T) [with T = int]", "ns::Sum"},
      {"int ns::C::* ns::Member()", "ns::Member"},
      // Return types around the name.
      {"void (* ns::Callback(int))(int)", "ns::Callback"},
      {"void (*ns::Callback(int))(int)", "ns::Callback"},
      {"int (* ns::Table())[3]", "ns::Table"},
      {"void (* (* ns::Nested())(int))(double)", "ns::Nested"},
      // Qualifiers after the parameters.
      {"virtual void ns::Impl::Run() &&", "ns::Impl::Run"},
      {"int ns::Widget::operator[](int) volatile", "ns::Widget::operator[]"},
      {"bool ns::Widget::operator<=(const ns::Widget&) const &", "ns::Widget::operator<="},
      // Constructors, destructors, operators.
      {"ns::Type::Type(std::string)", "ns::Type::Type"},
      {"ns::Widget::~Widget()", "ns::Widget::~Widget"},
      {"int C::operator()(int) const", "C::operator()"},
      {"bool C::operator<(const C&) const", "C::operator<"},
      {"C& C::operator<<=(int)", "C::operator<<="},
      {"ns::Widget& ns::Widget::operator=(const ns::Widget&)", "ns::Widget::operator="},
      {"int ns::Widget::operator->*(int)", "ns::Widget::operator->*"},
      {"bool ns::operator==(const Arr<T, 1>&, int) [with T = int]", "ns::operator=="},
      {"static void* ns::Widget::operator new [](std::size_t)", "ns::Widget::operator new []"},
      {"static void ns::Widget::operator delete(void*)", "ns::Widget::operator delete"},
      {"int ns::operator\"\"_km(long long unsigned int)", "ns::operator\"\"_km"},
      {"C::operator int() const", "C::operator int"},
      {"ns::Widget::operator const char*() const", "ns::Widget::operator const char*"},
      {"ns::Widget::operator std::vector<int>() const", "ns::Widget::operator std::vector<int>"},
      // Lambdas and local classes keep their enclosing function's name.
      {"a::B<double>::f(int, double)::<lambda()>", "a::B<double>::f::<lambda()>"},
      {"ns::Widget::Lambdas() const::<lambda(int)>", "ns::Widget::Lambdas::<lambda(int)>"},
      {"ns::Widget::Lambdas() const::<lambda()> mutable", "ns::Widget::Lambdas::<lambda()>"},
      {"ns::Widget::Lambdas() const::<lambda(auto:11)> [with auto:11 = int]",
       "ns::Widget::Lambdas::<lambda(auto:11)>"},
      {"main()::<lambda()>", "main::<lambda()>"},
      {"void ns::Widget::Local()::L::Go()", "ns::Widget::Local::L::Go"},
      {"void ns::{anonymous}::Anon()", "ns::{anonymous}::Anon"},
  };
  // Operator rows depend on the word "operator" being recognized before template arguments are:
  // otherwise the "<" of "C::operator<" would open a bracket group and swallow the parameters.
  // Likewise "operator()" takes its own brackets first, and only the next pair counts as the
  // parameter list.
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.in), c.out) << c.in;
}

// What this compiler writes for a few shapes of function.
namespace shapes {
// Each body calls current() itself, so the text returned describes that member function and not
// its caller.
struct Widget {
  static const char* Label() { return std::source_location::current().function_name(); }
  virtual const char* Describe() const { return std::source_location::current().function_name(); }
  virtual ~Widget() = default;
};
// Callback returns a function pointer, so its text leaves through this variable. It stays null
// until Callback has run, and a std::string_view must not be built from null; the test therefore
// calls Callback before reading it.
const char* callback_text = nullptr;
void Target(int) {}
void (*Callback(int))(int) {
  callback_text = std::source_location::current().function_name();
  return &Target;
}
}  // namespace shapes

// The expected names hold GCC's "{anonymous}". The parser copies such a component unchanged, so a
// compiler that writes "(anonymous namespace)" would give different names here.
TEST(QualifiedFunctionName, OfThisCompilersText) {
  shapes::Widget widget;
  (void)shapes::Callback(1);
  EXPECT_EQ(QualifiedFunctionName(shapes::Widget::Label()),
            "structlog::{anonymous}::shapes::Widget::Label");
  EXPECT_EQ(QualifiedFunctionName(widget.Describe()),
            "structlog::{anonymous}::shapes::Widget::Describe");
  EXPECT_EQ(QualifiedFunctionName(shapes::callback_text),
            "structlog::{anonymous}::shapes::Callback");
  // The lambda is called at once, so the text is its own, with the enclosing TestBody in front.
  // The parser drops TestBody's parameters but keeps its name.
  const char* lambda = [] { return std::source_location::current().function_name(); }();
  EXPECT_EQ(QualifiedFunctionName(lambda),
            "structlog::{anonymous}::QualifiedFunctionName_OfThisCompilersText_Test::TestBody::"
            "<lambda()>");
}

TEST(CallerOf, ThisCallSite) {
  // Kept in a variable so that the expected line comes from the same location; a written-out
  // number would break whenever the code above moved.
  const auto here = std::source_location::current();
  const Caller caller = CallerOf(here);
  // Relies on the build's path mapping: a source path without the prefix would be cut to
  // "/caller_test.cc".
  EXPECT_EQ(caller.file, "git.tollmarsh.com/tollmarsh-runner/structlog/caller_test.cc");
  EXPECT_EQ(caller.line, static_cast<int>(here.line()));
  // GoogleTest builds the class name from the suite and test names, so renaming this test changes
  // the expected text.
  EXPECT_EQ(caller.function, "structlog::{anonymous}::CallerOf_ThisCallSite_Test::TestBody");
}

}  // namespace
}  // namespace structlog
