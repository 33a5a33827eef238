/*
 * Checks how Claims turns token payloads into records and back. The read tables feed JSON through
 * FromJson and look at the resulting fields or the error text, the write table compares the exact
 * text from ToJson, one test sends a filled record through both, and the last covers the
 * organization queries of UserMetadata. Payloads and wanted texts spell the namespace as NS, which
 * Ns expands just before use, while error texts are compared as they stand. A failed ASSERT in a
 * loop body ends that whole test, so later cases of the table do not run.
 */
#include "runner/claims/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace runner::claims {
namespace {

using testing::HasSubstr;

// Member names with the namespace prefix written as "NS".
std::string Ns(std::string text) {
  // The search resumes at the start of the inserted text, so the loop ends only if kNamespace
  // followed by a slash does not itself contain "NS/".
  for (size_t at = text.find("NS/"); at != std::string::npos; at = text.find("NS/", at)) {
    // Two characters are replaced, not three: the slash after NS stays, so "NS/admin" becomes the
    // prefix, a slash and "admin".
    text.replace(at, 2, kNamespace);
  }
  return text;
}

// One payload that must decode, with its own check, since the cases look at different parts of the
// record.
struct ReadCase {
  std::string name;
  std::string payload;  // NS stands for the namespace prefix
  std::function<void(const Claims&)> check;
};

TEST(ClaimsReadTest, Table) {
  const ReadCase cases[] = {
      {"older user id member", R"({"NS/user/metadata":{"user_id":"u-old"}})",
       [](const Claims& c) {
         // The record is optional, so it is asserted before it is dereferenced. A failed ASSERT
         // inside a check leaves only that lambda, and the table goes on with the next case.
         ASSERT_TRUE(c.user_metadata);
         EXPECT_EQ(c.user_metadata->user_id, "u-old");
       }},
      {"userId wins over user_id", R"({"NS/user/metadata":{"user_id":"u-old","userId":"u-new"}})",
       [](const Claims& c) { EXPECT_EQ(c.user_metadata->user_id, "u-new"); }},
      {"record members match in any case",
       R"({"NS/user/metadata":{"USERID":"u1","MostRecentOrganization":{"ID":"o1","Name":"n"}}})",
       [](const Claims& c) {
         // "USERID" has no exact match and is found by ignoring case. The same holds one level
         // down, for "ID" and "Name" inside the organization.
         EXPECT_EQ(c.user_metadata->user_id, "u1");
         ASSERT_TRUE(c.user_metadata->most_recent_organization);
         EXPECT_EQ(c.user_metadata->most_recent_organization->id, "o1");
       }},
      {"top-level claims match exactly", R"({"AZP":"x","Email":"e","organization_id":"o"})",
       [](const Claims& c) {
         // "AZP" and "Email" must not fill their fields: claims of this level are matched by exact
         // name, unlike the members of the records inside them. "organization_id" is spelled
         // exactly and shows that the payload was read.
         EXPECT_EQ(c.authorized_party, "");
         EXPECT_EQ(c.email, "");
         EXPECT_EQ(c.organization_id, "o");
       }},
      {"older service token", R"({"gty":"client-credentials","scope":"read write"})",
       [](const Claims& c) {
         // There is no service claim here. The grant type "client-credentials" at the top level is
         // enough to create the service record, and the top-level scope goes with it.
         ASSERT_TRUE(c.service_metadata);
         EXPECT_EQ(c.service_metadata->grant_type, "client-credentials");
         EXPECT_EQ(c.service_metadata->scope, "read write");
       }},
      {"other grant type is no service but the user's",
       R"({"gty":"password","scope":"s","NS/user/metadata":{"userId":"u"}})",
       [](const Claims& c) {
         // A grant type other than "client-credentials" creates no service record, even with a
         // scope beside it. The value lands in the user's record instead.
         EXPECT_FALSE(c.service_metadata);
         ASSERT_TRUE(c.user_metadata);
         EXPECT_EQ(c.user_metadata->grant_type, "password");
       }},
      {"service claim", R"({"gty":"ignored","NS/service":{"tokenVersion":"2.0","gty":"g"}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.service_metadata);
         // Once a service claim is present its own "gty" counts, and the top-level "ignored" must
         // not reach the service record.
         EXPECT_EQ(c.service_metadata->grant_type, "g");
         EXPECT_EQ(c.service_metadata->token_version, "2.0");
       }},
      {"registration token", R"({"iss":"https://api.example.test/","exp":1700000000,
          "NS/varn":{"tokenType":"runner-registration","identity":{"organization_id":"org-7"}}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.varn_metadata);
         EXPECT_EQ(c.varn_metadata->identity.at("organization_id"), "org-7");
         EXPECT_EQ(c.issuer, "https://api.example.test/");
         // Neither a service claim nor a top-level "gty" is in this payload, so the service record
         // must stay absent.
         EXPECT_FALSE(c.service_metadata);
       }},
      {"varn read beside a service claim",
       R"({"NS/service":{"gty":"g"},"NS/varn":{"identity":{"organization_id":"o"}}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.varn_metadata);
         EXPECT_EQ(c.varn_metadata->identity.at("organization_id"), "o");
       }},
      {"null leaves a field empty", R"({"azp":null,"aud":null,"NS/user/metadata":null})",
       [](const Claims& c) {
         // Null is no type error: the text stays empty and the audience list has no entries.
         EXPECT_EQ(c.authorized_party, "");
         EXPECT_TRUE(c.audience.empty());
         EXPECT_TRUE(c.user_metadata);  // present, though empty
       }},
      {"audience as one text", R"({"aud":"https://svc"})",
       [](const Claims& c) { EXPECT_EQ(c.audience, std::vector<std::string>{"https://svc"}); }},
      {"audience as array, registered names in any case",
       R"({"AUD":["a","b"],"Iss":"i","exp":1700000000.9,"nbf":5,"iat":6})",
       [](const Claims& c) {
         EXPECT_EQ(c.audience, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(c.issuer, "i");
         // The fraction is cut, not rounded: 1700000000.9 gives 1700000000. "AUD" and "Iss" in
         // this payload also show that registered claims ignore case, where "AZP" above does not
         // match.
         EXPECT_EQ(c.expires_at, NumericDate(std::chrono::seconds(1700000000)));
         EXPECT_EQ(c.not_before, NumericDate(std::chrono::seconds(5)));
         EXPECT_EQ(c.issued_at, NumericDate(std::chrono::seconds(6)));
       }},
      {"flags and unknown members",
       R"({"NS/user/metadata":{"userId":"u","extra":[1,2]},"NS/admin":true,"NS/employee":false,"x":{}})",
       [](const Claims& c) {
         // The flags are claims of their own beside the user record in the JSON, but they are read
         // into that record.
         EXPECT_TRUE(c.user_metadata->is_admin);
         EXPECT_FALSE(c.user_metadata->is_employee);
         // A claim that is absent leaves its optional empty, which differs from the user metadata
         // given as null above.
         EXPECT_FALSE(c.automation_metadata);
         EXPECT_FALSE(c.api_token_metadata);
       }},
      {"automation and api token",
       R"({"NS/automation":{"identity":{"a":"1"},"permissions":{"p":"rw"}},
           "NS/api-token":{"tokenId":"t","userId":"u","permissions":{"x":"y"}}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.automation_metadata);
         EXPECT_EQ(c.automation_metadata->permissions.at("p"), "rw");
         ASSERT_TRUE(c.api_token_metadata);
         EXPECT_EQ(c.api_token_metadata->token_id, "t");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Claims claims;
    auto st = claims.FromJson(Ns(c.payload));
    ASSERT_TRUE(st) << st.error().Message();
    c.check(claims);
  }
}

// Each payload must fail, and the message must contain the given part. The parts name the JSON
// type found and mostly the field or record it was meant for, so rewording an error or renaming a
// field shows up here. The last case is cut off in the middle and fails in the parser, before any
// field is looked at.
TEST(ClaimsReadTest, WrongTypesFail) {
  struct Case {
    std::string payload, error;
  } cases[] = {
      {R"({"azp":42})", "cannot unmarshal number into azp of type string"},
      {R"({"aud":[1]})", "invalid type for claim"},
      {R"({"aud":{}})", "invalid type for claim"},
      {R"({"exp":"soon"})", "cannot unmarshal string"},
      {R"({"NS/admin":"yes","NS/user/metadata":{}})", "cannot unmarshal string"},
      {R"({"NS/varn":"org"})", "cannot unmarshal string into VarnMetadata"},
      {R"({"NS/varn":{"identity":{"organization_id":1}}})", "cannot unmarshal number"},
      {R"({"NS/user/metadata":{"user_id":7}})", "cannot unmarshal number into user_id"},
      {R"({"gty":true})", "cannot unmarshal bool into gty"},
      {R"([1,2])", "cannot unmarshal array"},
      {R"({"azp":)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Claims claims;
    auto st = claims.FromJson(Ns(c.payload));
    ASSERT_FALSE(st);
    // Only a substring is compared, so text around the expected part may change freely.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
}

// Derives the name from the id, "a" giving "n-a", so that comparing two organizations covers more
// than the id.
Organization Org(std::string id) { return Organization{.name = "n-" + id, .id = id}; }

TEST(ClaimsWriteTest, Table) {
  struct Case {
    std::string name;
    Claims claims;
    std::string want;  // NS stands for the namespace prefix
  };
  // A version 3 token spells the member "user_id" instead of "userId". The employee's email is set
  // only to show that it does not appear in the output.
  Claims v3;
  v3.user_metadata =
      UserMetadata{.token_version = "3.1", .user_id = "u1", .employee_metadata = {.email = "e@x"}};
  // The grant type is stored in the user record but written as the top-level "gty", not inside the
  // user's claim.
  Claims v4;
  v4.user_metadata =
      UserMetadata{.token_version = "4.0", .user_id = "u1", .grant_type = "password"};
  // Without a version the URL set here is not written, whereas an empty "employee_metadata" object
  // is. Of the flags only the true one produces a claim, so "NS/employee" does not appear.
  Claims unversioned;
  unversioned.user_metadata = UserMetadata{
      .user_id = "u1", .organizations_url = "https://o", .is_admin = true, .is_employee = false};
  // With no token version the service has no claim of its own; its grant type and scope become
  // top-level members.
  Claims service_old;
  service_old.service_metadata = ServiceMetadata{.grant_type = "client-credentials", .scope = "s"};
  // A version moves the service into its own claim. The reason is set to show that it is left out,
  // and the empty scope is left out as well.
  Claims service_new;
  service_new.service_metadata =
      ServiceMetadata{.token_version = "2.0", .grant_type = "g", .reason = "not written"};
  // The copy of v4 brings the grant type "password" along. The unversioned service also writes
  // "gty" at the top level, and its value is the one that must remain.
  Claims v5_and_service = v4;
  v5_and_service.user_metadata->token_version = "5.2";
  v5_and_service.service_metadata = ServiceMetadata{.grant_type = "client-credentials"};
  // The authorized party holds "<", "&" and ">" so that this case covers the escaping too. The
  // wanted text has the registered claims and the others in one order by name, with "azp" between
  // "aud" and "exp".
  Claims registered;
  registered.issuer = "https://iss";
  registered.audience = {"https://aud"};
  registered.expires_at = NumericDate(std::chrono::seconds(1700000060));
  registered.issued_at = NumericDate(std::chrono::seconds(1700000000));
  registered.authorized_party = "<cli&ent>";
  registered.organization_id = "org";
  // The identities are given out of order, "z" before "organization_id" and "b" before "a", and
  // must come out sorted. The declared members keep their own order instead, such as
  // "tokenVersion", "userId", "tokenId".
  Claims nested;
  nested.varn_metadata = VarnMetadata{.token_version = "1",
                                      .token_type = "reg",
                                      .identity = {{"z", "1"}, {"organization_id", "o"}}};
  nested.automation_metadata = AutomationMetadata{.identity = {{"b", "2"}, {"a", "1"}}};
  nested.api_token_metadata =
      ApiTokenMetadata{.token_version = "1", .user_id = "u", .token_id = "t"};
  // Inside the user's claim the sorting reaches every depth: an organization is written as
  // "entitlements", "id", "name", although the initializer names them in another order.
  Claims orgs;
  orgs.user_metadata =
      UserMetadata{.token_version = "4.1",
                   .entitled_organizations = {Organization{
                       .name = "b", .id = "2", .entitlements = {{"e", "pf", "spf", "t"}}}},
                   .most_recent_organization = Organization{.name = "a", .id = "1"}};

  // The cases hold copies of the records, so each record must be complete before this array is
  // built.
  const Case cases[] = {
      {"empty", Claims{}, "{}"},
      {"version 3 renames the user id and drops the employee", v3,
       R"({"NS/user/metadata":{"entitlementsUrl":"","organizationsUrl":"","permissionsUrl":"","tokenVersion":"3.1","user_id":"u1"}})"},
      {"version 4 drops the employee and lifts the grant type", v4,
       R"({"gty":"password","NS/user/metadata":{"entitlementsUrl":"","organizationsUrl":"","permissionsUrl":"","tokenVersion":"4.0","userId":"u1"}})"},
      {"no version keeps the employee and loses the URLs", unversioned,
       R"({"NS/admin":true,"NS/user/metadata":{"employee_metadata":{},"userId":"u1"}})"},
      {"unversioned service goes to the top level", service_old,
       R"({"gty":"client-credentials","scope":"s"})"},
      {"versioned service claim", service_new,
       R"({"NS/service":{"tokenVersion":"2.0","gty":"g"}})"},
      {"the service's grant type replaces the user's", v5_and_service,
       R"({"gty":"client-credentials","NS/user/metadata":{"entitlementsUrl":"","organizationsUrl":"","permissionsUrl":"","tokenVersion":"5.2","userId":"u1"}})"},
      {"registered claims sorted with the others, HTML characters escaped", registered,
       R"({"aud":["https://aud"],"azp":"\u003ccli\u0026ent\u003e","exp":1700000060,"iat":1700000000,"iss":"https://iss","organization_id":"org"})"},
      {"other claims keep their member order", nested,
       R"({"NS/api-token":{"tokenVersion":"1","userId":"u","tokenId":"t"},"NS/automation":{"identity":{"a":"1","b":"2"}},"NS/varn":{"tokenVersion":"1","tokenType":"reg","identity":{"organization_id":"o","z":"1"}}})"},
      {"organizations", orgs,
       R"({"NS/user/metadata":{"entitledOrganizations":[{"entitlements":[{"id":"e","productFamily":"pf","subProductFamily":"spf","type":"t"}],"id":"2","name":"b"}],"entitlementsUrl":"","mostRecentOrganization":{"id":"1","name":"a"},"organizationsUrl":"","permissionsUrl":"","tokenVersion":"4.1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.claims.ToJson();
    ASSERT_TRUE(got) << got.error().Message();
    // The whole text is compared, so member order, escaping and the presence of empty members all
    // count.
    EXPECT_EQ(*got, Ns(c.want));
  }
}

// The record is chosen so that nothing is lost on the way. The service has a version and so gets
// its own claim, which leaves the top-level "gty" free for the user's "password"; an unversioned
// service would overwrite it. The employee data stays empty because version 4 does not write it.
TEST(ClaimsWriteTest, WrittenClaimsReadBack) {
  Claims c;
  c.issuer = "https://iss";
  c.audience = {"a", "b"};
  c.not_before = NumericDate(std::chrono::seconds(1));
  c.email = "x@y";
  c.user_metadata = UserMetadata{.token_version = "4.0",
                                 .user_id = "u",
                                 .platform_access = {"p"},
                                 .organizations_url = "o",
                                 .permissions_url = "p",
                                 .entitlements_url = "e",
                                 .is_admin = true,
                                 .is_employee = true,
                                 .grant_type = "password",
                                 .most_recent_organization = Organization{.name = "n", .id = "i"}};
  c.service_metadata = ServiceMetadata{.token_version = "2", .grant_type = "g", .scope = "s"};
  c.varn_metadata = VarnMetadata{.identity = {{"organization_id", "o"}}};
  auto text = c.ToJson();
  ASSERT_TRUE(text);
  Claims back;
  auto st = back.FromJson(*text);
  ASSERT_TRUE(st) << st.error().Message();
  // Compares the whole record, so a field that is written but not read, or the reverse, fails here
  // once it is set above.
  EXPECT_EQ(back, c);
}

TEST(UserMetadataTest, Queries) {
  UserMetadata u;
  u.most_recent_organization = Org("a");
  u.entitled_organizations = {Org("b"), Org("a"), Org("c")};
  // The most recent organization comes first, then the entitled ones in their order, each id once:
  // "a" followed by b, a, c gives a, b, c.
  EXPECT_EQ(u.GetEntitledOrgIds(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(u.HasOrgInEntitlements("a"));
  EXPECT_TRUE(u.HasOrgInEntitlements("c"));
  EXPECT_FALSE(u.HasOrgInEntitlements("d"));
  EXPECT_EQ(u.GetActiveOrganization(), Org("a"));

  UserMetadata blanks;
  blanks.entitled_organizations = {Org(""), Org("x"), Org("")};
  // A repeated id keeps its first place, and an empty id among the entitled organizations is
  // listed like another.
  EXPECT_EQ(blanks.GetEntitledOrgIds(), (std::vector<std::string>{"", "x"}));
  // Without a most recent organization the result is an empty one, not the first entitled.
  EXPECT_EQ(blanks.GetActiveOrganization(), Organization{});
  EXPECT_FALSE(blanks.HasOrgInEntitlements("y"));
  blanks.is_admin = true;
  // An administrator is granted an organization that appears in neither place; the same question
  // was answered with false just before the flag was set.
  EXPECT_TRUE(blanks.HasOrgInEntitlements("y"));

  // An empty most recent id is not listed first, but an entitled one is.
  UserMetadata empty_recent;
  empty_recent.most_recent_organization = Org("");
  EXPECT_TRUE(empty_recent.GetEntitledOrgIds().empty());
  // The two queries differ here: the empty most recent id is missing from the list, yet asking for
  // it succeeds.
  EXPECT_TRUE(empty_recent.HasOrgInEntitlements(""));
}

}  // namespace
}  // namespace runner::claims
