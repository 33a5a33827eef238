#include "runner/claims/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace runner::claims {
namespace {

using testing::HasSubstr;

// Member names with the namespace prefix written as "NS".
std::string Ns(std::string text) {
  for (size_t at = text.find("NS/"); at != std::string::npos; at = text.find("NS/", at)) {
    text.replace(at, 2, kNamespace);
  }
  return text;
}

struct ReadCase {
  std::string name;
  std::string payload;  // NS stands for the namespace prefix
  std::function<void(const Claims&)> check;
};

TEST(ClaimsReadTest, Table) {
  const ReadCase cases[] = {
      {"older user id member", R"({"NS/user/metadata":{"user_id":"u-old"}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.UserMetadata);
         EXPECT_EQ(c.UserMetadata->UserId, "u-old");
       }},
      {"userId wins over user_id", R"({"NS/user/metadata":{"user_id":"u-old","userId":"u-new"}})",
       [](const Claims& c) { EXPECT_EQ(c.UserMetadata->UserId, "u-new"); }},
      {"record members match in any case",
       R"({"NS/user/metadata":{"USERID":"u1","MostRecentOrganization":{"ID":"o1","Name":"n"}}})",
       [](const Claims& c) {
         EXPECT_EQ(c.UserMetadata->UserId, "u1");
         ASSERT_TRUE(c.UserMetadata->MostRecentOrganization);
         EXPECT_EQ(c.UserMetadata->MostRecentOrganization->Id, "o1");
       }},
      {"top-level claims match exactly", R"({"AZP":"x","Email":"e","organization_id":"o"})",
       [](const Claims& c) {
         EXPECT_EQ(c.AuthorizedParty, "");
         EXPECT_EQ(c.Email, "");
         EXPECT_EQ(c.OrganizationId, "o");
       }},
      {"older service token", R"({"gty":"client-credentials","scope":"read write"})",
       [](const Claims& c) {
         ASSERT_TRUE(c.ServiceMetadata);
         EXPECT_EQ(c.ServiceMetadata->GrantType, "client-credentials");
         EXPECT_EQ(c.ServiceMetadata->Scope, "read write");
       }},
      {"other grant type is no service but the user's",
       R"({"gty":"password","scope":"s","NS/user/metadata":{"userId":"u"}})",
       [](const Claims& c) {
         EXPECT_FALSE(c.ServiceMetadata);
         ASSERT_TRUE(c.UserMetadata);
         EXPECT_EQ(c.UserMetadata->GrantType, "password");
       }},
      {"service claim", R"({"gty":"ignored","NS/service":{"tokenVersion":"2.0","gty":"g"}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.ServiceMetadata);
         EXPECT_EQ(c.ServiceMetadata->GrantType, "g");
         EXPECT_EQ(c.ServiceMetadata->TokenVersion, "2.0");
       }},
      {"registration token", R"({"iss":"https://api.example.test/","exp":1700000000,
          "NS/varn":{"tokenType":"runner-registration","identity":{"organization_id":"org-7"}}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.VarnMetadata);
         EXPECT_EQ(c.VarnMetadata->Identity.at("organization_id"), "org-7");
         EXPECT_EQ(c.Issuer, "https://api.example.test/");
         EXPECT_FALSE(c.ServiceMetadata);
       }},
      {"varn read beside a service claim",
       R"({"NS/service":{"gty":"g"},"NS/varn":{"identity":{"organization_id":"o"}}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.VarnMetadata);
         EXPECT_EQ(c.VarnMetadata->Identity.at("organization_id"), "o");
       }},
      {"null leaves a field empty", R"({"azp":null,"aud":null,"NS/user/metadata":null})",
       [](const Claims& c) {
         EXPECT_EQ(c.AuthorizedParty, "");
         EXPECT_TRUE(c.Audience.empty());
         EXPECT_TRUE(c.UserMetadata);  // present, though empty
       }},
      {"audience as one text", R"({"aud":"https://svc"})",
       [](const Claims& c) { EXPECT_EQ(c.Audience, std::vector<std::string>{"https://svc"}); }},
      {"audience as array, registered names in any case",
       R"({"AUD":["a","b"],"Iss":"i","exp":1700000000.9,"nbf":5,"iat":6})",
       [](const Claims& c) {
         EXPECT_EQ(c.Audience, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(c.Issuer, "i");
         EXPECT_EQ(c.ExpiresAt, NumericDate(std::chrono::seconds(1700000000)));
         EXPECT_EQ(c.NotBefore, NumericDate(std::chrono::seconds(5)));
         EXPECT_EQ(c.IssuedAt, NumericDate(std::chrono::seconds(6)));
       }},
      {"flags and unknown members",
       R"({"NS/user/metadata":{"userId":"u","extra":[1,2]},"NS/admin":true,"NS/employee":false,"x":{}})",
       [](const Claims& c) {
         EXPECT_TRUE(c.UserMetadata->IsAdmin);
         EXPECT_FALSE(c.UserMetadata->IsEmployee);
         EXPECT_FALSE(c.AutomationMetadata);
         EXPECT_FALSE(c.APITokenMetadata);
       }},
      {"automation and api token",
       R"({"NS/automation":{"identity":{"a":"1"},"permissions":{"p":"rw"}},
           "NS/api-token":{"tokenId":"t","userId":"u","permissions":{"x":"y"}}})",
       [](const Claims& c) {
         ASSERT_TRUE(c.AutomationMetadata);
         EXPECT_EQ(c.AutomationMetadata->Permissions.at("p"), "rw");
         ASSERT_TRUE(c.APITokenMetadata);
         EXPECT_EQ(c.APITokenMetadata->TokenId, "t");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Claims claims;
    auto st = claims.UnmarshalJSON(Ns(c.payload));
    ASSERT_TRUE(st) << st.error().Message();
    c.check(claims);
  }
}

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
    auto st = claims.UnmarshalJSON(Ns(c.payload));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
}

Organization Org(std::string id) { return Organization{.Name = "n-" + id, .Id = id}; }

TEST(ClaimsWriteTest, Table) {
  struct Case {
    std::string name;
    Claims claims;
    std::string want;  // NS stands for the namespace prefix
  };
  Claims v3;
  v3.UserMetadata =
      UserMetadata{.TokenVersion = "3.1", .UserId = "u1", .EmployeeMetadata = {.Email = "e@x"}};
  Claims v4;
  v4.UserMetadata = UserMetadata{.TokenVersion = "4.0", .UserId = "u1", .GrantType = "password"};
  Claims unversioned;
  unversioned.UserMetadata = UserMetadata{
      .UserId = "u1", .OrganizationsURL = "https://o", .IsAdmin = true, .IsEmployee = false};
  Claims service_old;
  service_old.ServiceMetadata = ServiceMetadata{.GrantType = "client-credentials", .Scope = "s"};
  Claims service_new;
  service_new.ServiceMetadata =
      ServiceMetadata{.TokenVersion = "2.0", .GrantType = "g", .Reason = "not written"};
  Claims v5_and_service = v4;
  v5_and_service.UserMetadata->TokenVersion = "5.2";
  v5_and_service.ServiceMetadata = ServiceMetadata{.GrantType = "client-credentials"};
  Claims registered;
  registered.Issuer = "https://iss";
  registered.Audience = {"https://aud"};
  registered.ExpiresAt = NumericDate(std::chrono::seconds(1700000060));
  registered.IssuedAt = NumericDate(std::chrono::seconds(1700000000));
  registered.AuthorizedParty = "<cli&ent>";
  registered.OrganizationId = "org";
  Claims nested;
  nested.VarnMetadata = VarnMetadata{
      .TokenVersion = "1", .TokenType = "reg", .Identity = {{"z", "1"}, {"organization_id", "o"}}};
  nested.AutomationMetadata = AutomationMetadata{.Identity = {{"b", "2"}, {"a", "1"}}};
  nested.APITokenMetadata = APITokenMetadata{.TokenVersion = "1", .UserId = "u", .TokenId = "t"};
  Claims orgs;
  orgs.UserMetadata =
      UserMetadata{.TokenVersion = "4.1",
                   .EntitledOrganizations = {Organization{
                       .Name = "b", .Id = "2", .Entitlements = {{"e", "pf", "spf", "t"}}}},
                   .MostRecentOrganization = Organization{.Name = "a", .Id = "1"}};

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
    auto got = c.claims.MarshalJSON();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Ns(c.want));
  }
}

TEST(ClaimsWriteTest, WrittenClaimsReadBack) {
  Claims c;
  c.Issuer = "https://iss";
  c.Audience = {"a", "b"};
  c.NotBefore = NumericDate(std::chrono::seconds(1));
  c.Email = "x@y";
  c.UserMetadata = UserMetadata{.TokenVersion = "4.0",
                                .UserId = "u",
                                .PlatformAccess = {"p"},
                                .OrganizationsURL = "o",
                                .PermissionsURL = "p",
                                .EntitlementsURL = "e",
                                .IsAdmin = true,
                                .IsEmployee = true,
                                .GrantType = "password",
                                .MostRecentOrganization = Organization{.Name = "n", .Id = "i"}};
  c.ServiceMetadata = ServiceMetadata{.TokenVersion = "2", .GrantType = "g", .Scope = "s"};
  c.VarnMetadata = VarnMetadata{.Identity = {{"organization_id", "o"}}};
  auto text = c.MarshalJSON();
  ASSERT_TRUE(text);
  Claims back;
  auto st = back.UnmarshalJSON(*text);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back, c);
}

TEST(UserMetadataTest, Queries) {
  UserMetadata u;
  u.MostRecentOrganization = Org("a");
  u.EntitledOrganizations = {Org("b"), Org("a"), Org("c")};
  EXPECT_EQ(u.GetEntitledOrgIds(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(u.HasOrgInEntitlements("a"));
  EXPECT_TRUE(u.HasOrgInEntitlements("c"));
  EXPECT_FALSE(u.HasOrgInEntitlements("d"));
  EXPECT_EQ(u.GetActiveOrganization(), Org("a"));

  UserMetadata blanks;
  blanks.EntitledOrganizations = {Org(""), Org("x"), Org("")};
  EXPECT_EQ(blanks.GetEntitledOrgIds(), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(blanks.GetActiveOrganization(), Organization{});
  EXPECT_FALSE(blanks.HasOrgInEntitlements("y"));
  blanks.IsAdmin = true;
  EXPECT_TRUE(blanks.HasOrgInEntitlements("y"));

  // An empty most recent id is not listed first, but an entitled one is.
  UserMetadata empty_recent;
  empty_recent.MostRecentOrganization = Org("");
  EXPECT_TRUE(empty_recent.GetEntitledOrgIds().empty());
  EXPECT_TRUE(empty_recent.HasOrgInEntitlements(""));
}

}  // namespace
}  // namespace runner::claims
