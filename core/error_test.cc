/*
 * Checks that context can be added to an error, or several errors joined, without losing the text,
 * the identity or the typed detail of what lies inside.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};

TEST(Error, WrapPrefixesAndKeepsSentinelThroughThreeLevels) {
  const Error sentinel = Error::New("runner does not exist");
  Error e = Wrap(Wrap(Wrap(sentinel, "poll"), "polling loop failed"), "run");
  EXPECT_EQ(e.Message(), "run: polling loop failed: poll: runner does not exist");
  EXPECT_TRUE(e.Is(sentinel));
  // The same text makes a separate node, so it does not match.
  EXPECT_FALSE(e.Is(Error::New("runner does not exist"))) << "identity, not text";
}

TEST(Error, WrappedPlacesCauseAnywhereInTheText) {
  const Error sentinel = Error::New("empty response body");
  Error e = Error::Wrapped(sentinel.Message() + " for GET /x", sentinel);
  EXPECT_EQ(e.Message(), "empty response body for GET /x");
  EXPECT_TRUE(e.Is(sentinel));
}

TEST(Error, AsFindsTheFirstTypedDetail) {
  Error inner = Error::WithDetail("HTTP 500: boom", std::make_shared<StatusDetail>(500));
  // Details sit on two levels, 1 on the outer layer and 500 two causes down, so the result tells
  // which one As reaches first.
  Error outer = Error::Wrapped("outer", Wrap(inner, "mid"), std::make_shared<StatusDetail>(1));
  ASSERT_NE(Wrap(inner, "x").As<StatusDetail>(), nullptr);
  EXPECT_EQ(Wrap(inner, "x").As<StatusDetail>()->code, 500);
  EXPECT_EQ(outer.As<StatusDetail>()->code, 1) << "the outermost detail wins";
  EXPECT_EQ(Error::New("plain").As<StatusDetail>(), nullptr);
}

TEST(Error, JoinListsMessagesAndSearchesEveryMember) {
  const Error a = Error::New("a failed");
  const Error b = Error::WithDetail("b failed", std::make_shared<StatusDetail>(7));
  // The second member is wrapped, so finding b and its code 7 takes the search through the join
  // and one layer more.
  Error joined = Error::Join({a, Wrap(b, "step")});
  EXPECT_EQ(joined.Message(), "a failed\nstep: b failed");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_EQ(joined.As<StatusDetail>()->code, 7);
  EXPECT_EQ(Wrap(joined, "cleanup errors").Message(), "cleanup errors: a failed\nstep: b failed");
  EXPECT_TRUE(JoinAll({}).has_value());
  // Even a single error goes through Join and makes the status a failure.
  EXPECT_FALSE(JoinAll({a}).has_value());
}

TEST(Error, WrapResultPassesSuccessThrough) {
  // A named Result<int> lets WrapResult deduce its type; the bare value of Fail is a
  // std::unexpected and would not match.
  Result<int> ok = 3;
  EXPECT_EQ(*WrapResult(ok, "ctx"), 3);
  Result<int> bad = Fail("boom");
  EXPECT_EQ(WrapResult(bad, "ctx").error().Message(), "ctx: boom");
}

}  // namespace
}  // namespace core
