// The reachability rule on a type graph of the tests' own: secrets are found
// through cycles and self-recursive fields, at any depth.
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sanitizetest/graph.pb.h"
#include "schema/sanitize/sanitize.h"
#include "schema/sanitize/test_messages.h"

namespace schema::sanitize {
namespace {

using testing::Parse;
using testing::Same;
using testing::Show;

// Runs both forms over one input. The copying form goes first, and the message is then compared
// with a separately parsed original to show that it was not touched; only after that does
// Sanitize_() change it in place. A failed ASSERT leaves this helper, not the test that called it,
// so a table loop goes on with its next row.
void ExpectSanitizedTo(const char* type, const char* input, const char* want_text) {
  auto message = Parse(type, input);
  auto want = Parse(type, want_text);
  auto original = Parse(type, input);
  ASSERT_TRUE(message && want && original);
  auto copy = Sanitize(message.get());
  EXPECT_TRUE(Same(copy.get(), want.get())) << Show(copy.get()) << "\nwant " << Show(want.get());
  EXPECT_TRUE(Same(message.get(), original.get())) << "receiver changed";
  Sanitize_(message.get());
  EXPECT_TRUE(Same(message.get(), want.get())) << Show(message.get());
}

TEST(GraphTest, PresenceFollowsTheTypeGraph) {
  struct Row {
    const char* type;
    Methods want;
  };
  // Members left out of the braces stay false. auth_resource_id stands for an id of the message's
  // own, auth_resource_ids also for ids further in, which is why Org has just the second and User
  // both.
  const Row rows[] = {
      {"sanitizetest.Login", {.sanitize = true, .pii = true}},
      {"sanitizetest.User",
       {.sanitize = true, .pii = true, .auth_resource_id = true, .auth_resource_ids = true}},
      // Org and Team reach secrets, personal data and ids only through each other.
      {"sanitizetest.Org", {.sanitize = true, .pii = true, .auth_resource_ids = true}},
      {"sanitizetest.Team", {.sanitize = true, .pii = true, .auth_resource_ids = true}},
      {"sanitizetest.Node",
       {.sanitize = true, .auth_resource_id = true, .auth_resource_ids = true}},
      {"sanitizetest.Envelope", {.sanitize = true, .pii = true, .auth_resource_ids = true}},
      // A cycle with nothing in it gives nothing.
      {"sanitizetest.Plain", {}},
      // A map's entry type is no message of the schema.
      {"sanitizetest.Envelope.LoginsByNameEntry", {}},
  };
  for (const Row& row : rows) {
    // The lookup searches the types compiled into the test program and gives null for an unknown
    // name, so a misspelt row stops the test.
    const auto* type =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(row.type);
    ASSERT_NE(type, nullptr) << row.type;
    const Methods got = MethodsOf(type);
    EXPECT_EQ(got.sanitize, row.want.sanitize) << row.type;
    EXPECT_EQ(got.pii, row.want.pii) << row.type;
    EXPECT_EQ(got.auth_resource_id, row.want.auth_resource_id) << row.type;
    EXPECT_EQ(got.auth_resource_ids, row.want.auth_resource_ids) << row.type;
  }
}

// The walk has to follow the data and not stop at a type it has already met: t2 is a Team inside a
// Team, and p2 must be masked like p1. The salt is emptied, not masked.
TEST(GraphTest, SecretThroughTheTeamOrganizationCycleIsMasked) {
  // team -> organization -> team -> user -> login, and the team's own users.
  ExpectSanitizedTo("sanitizetest.Team",
                    R"(id: "t1"
                       users { id: "u1" display_name: "Ann" logins { email: "a@x" password: "p1" salt: "s1" } }
                       organization { id: "o1"
                         teams { id: "t2" users { id: "u2" logins { password: "p2" salt: "s2" } } } })",
                    R"(id: "t1"
                       users { id: "u1" display_name: "Ann" logins { email: "a@x" password: "*****" salt: "" } }
                       organization { id: "o1"
                         teams { id: "t2" users { id: "u2" logins { password: "*****" salt: "" } } } })");
}

// The last branch has a login with an empty password: it gets no mask, and the login itself stays.
// The expected text leaves salt out where the test above writes it as empty; for this field the
// two compare as equal.
TEST(GraphTest, ChildOrganizationsAreSanitizedAtAnyDepth) {
  ExpectSanitizedTo("sanitizetest.Org",
                    R"(child_organizations { child_organizations { child_organizations {
                         teams { users { logins { password: "deep" salt: "x" } } } } } }
                       teams { users { logins { password: "" } } })",
                    R"(child_organizations { child_organizations { child_organizations {
                         teams { users { logins { password: "*****" } } } } } }
                       teams { users { logins { } } })");
}

// Covers both kinds of self-reference, the single next and the repeated children. The chain ends
// in a node with an empty secret and the children in an empty node; neither gains a mask.
TEST(GraphTest, SelfRecursiveFieldIsSanitizedAtEveryDepth) {
  ExpectSanitizedTo("sanitizetest.Node",
                    R"(id: "n0" secret: "s0"
                       next { secret: "s1" next { secret: "s2" next { secret: "s3" next { secret: "" } } } }
                       children { secret: "c0" children { secret: "c00" } } children { })",
                    R"(id: "n0" secret: "*****"
                       next { secret: "*****" next { secret: "*****" next { secret: "*****" next { } } } }
                       children { secret: "*****" children { secret: "*****" } } children { })");
}

TEST(GraphTest, MarksOnTextBytesOneofsAndClearedFields) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // Presence decides how a result reads. An emptied key compares as absent, but members of a oneof
  // and optional fields record that they were set: secret_blob "b" becomes set and empty, and an
  // empty secret_note stays chosen. Clearing payload removes the message itself, while owner and
  // team stay and just the passwords inside them change.
  const Case cases[] = {
      {"text masked, bytes emptied", R"(token: "t" key: "k")", R"(token: "*****")"},
      {"empty text stays empty", R"(token: "" key: "")", R"()"},
      // Cleared whole: the secrets inside are not even visited, they are gone.
      {"SANITIZE_FIELD unsets the field", R"(payload { users { logins { password: "p" } } })",
       R"()"},
      {"oneof message member visited", R"(team { users { logins { password: "p" } } })",
       R"(team { users { logins { password: "*****" } } })"},
      {"oneof plain text member left alone", R"(note: "n")", R"(note: "n")"},
      {"oneof secret text member masked", R"(secret_note: "n")", R"(secret_note: "*****")"},
      {"oneof empty secret text stays set and empty", R"(secret_note: "")", R"(secret_note: "")"},
      {"oneof secret bytes emptied, still set", R"(secret_blob: "b")", R"(secret_blob: "")"},
      {"optional secret masked", R"(optional_secret: "x")", R"(optional_secret: "*****")"},
      {"optional secret set empty stays set", R"(optional_secret: "")", R"(optional_secret: "")"},
      {"message field marked SANITIZE is sanitized in turn",
       R"(owner { id: "u" logins { password: "p" } })",
       R"(owner { id: "u" logins { password: "*****" } })"},
      // Maps are not visited.
      {"map values left alone", R"(logins_by_name { key: "a" value { password: "p" } })",
       R"(logins_by_name { key: "a" value { password: "p" } })"},
  };
  for (const Case& c : cases) {
    // Failures are reported at lines of the helper, so the trace is what names the row.
    SCOPED_TRACE(c.name);
    ExpectSanitizedTo("sanitizetest.Envelope", c.input, c.want);
  }
}

// PackFrom() stores the login as serialized bytes, so a walk over fields does not meet its
// password as a field. The Any is a map value too, and maps are not visited.
TEST(GraphTest, AnyPayloadIsNotVisited) {
  sanitizetest::Login login;
  login.set_password("p");
  sanitizetest::Org org;
  (*org.mutable_metadata())["login"].PackFrom(login);
  auto copy = Sanitize(&org);
  sanitizetest::Login inside;
  ASSERT_TRUE(copy->metadata().at("login").UnpackTo(&inside));
  EXPECT_EQ(inside.password(), "p");
}

// The type graph gives Plain no sanitize method, yet Sanitize() must still return a copy and
// Sanitize_() leave the message alone.
TEST(GraphTest, TypeWithNothingToHideIsCopiedAsItIs) {
  ExpectSanitizedTo("sanitizetest.Plain", R"(name: "a" next { name: "b" } more { name: "c" })",
                    R"(name: "a" next { name: "b" } more { name: "c" })");
}

TEST(GraphTest, AuthResourceIdsFollowTheCycleAndTheSelfReference) {
  auto team = Parse("sanitizetest.Team",
                    R"(users { id: "u1" } users { id: "" }
                       organization { teams { users { id: "u2" } }
                                      child_organizations { teams { users { id: "u3" } } } })");
  // Org holds child_organizations (2) before teams (3).
  EXPECT_EQ(AuthResourceIDs(team.get()), (std::vector<std::string>{"u1", "", "u3", "u2"}));
  // The ids in the list come from users; Team has none of its own to give, so the single id is
  // empty.
  EXPECT_EQ(AuthResourceID(team.get()), "");

  auto node =
      Parse("sanitizetest.Node",
            R"(id: "a" next { id: "b" next { id: "c" } } children { id: "d" } children { })");
  // A node gives its own id, then the whole next chain, then its children; the empty last child
  // still adds an empty text.
  EXPECT_EQ(AuthResourceIDs(node.get()), (std::vector<std::string>{"a", "b", "c", "d", ""}));
  EXPECT_EQ(AuthResourceID(node.get()), "a");

  // A cleared field still names its ids until it is cleared.
  auto envelope = Parse("sanitizetest.Envelope", R"(payload { users { id: "p" } } team { })");
  EXPECT_EQ(AuthResourceIDs(envelope.get()), std::vector<std::string>{"p"});
}

// The first use of the plans may come from several threads at once; each must
// see complete plans.
TEST(GraphTest, ConcurrentFirstUse) {
  // Sized before the threads start: each writes just its own element, so no lock is needed and the
  // vector never moves.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results] {
      sanitizetest::Team team;
      team.add_users()->add_logins()->set_password("p");
      team.mutable_organization()->add_teams()->add_users()->add_logins()->set_password("q");
      // Half the threads copy a Team and half sanitize a Node in place, so different types and
      // both forms meet at once. Either way the result is two masks of five asterisks, the ten
      // that the last check expects.
      if (i % 2 == 0) {
        auto copy = Sanitize(&team);
        results[i] = copy->users(0).logins(0).password() +
                     copy->organization().teams(0).users(0).logins(0).password();
      } else {
        sanitizetest::Node node;
        node.mutable_next()->set_secret("s");
        Sanitize_(&node);
        results[i] = node.next().secret() + node.next().secret();
      }
    });
  }
  // The threads must be done before results is read or goes out of scope.
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "**********");
}

}  // namespace
}  // namespace schema::sanitize
