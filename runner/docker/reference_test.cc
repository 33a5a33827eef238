/*
 * Feeds image strings to the reference parser and to the pull-policy function, and compares the
 * results with fixed spellings. One table drives the first test: a row gives either a normalised
 * form or an error text, and the loop runs the checks for that kind. The second test covers a
 * configured policy, which is returned whatever the image string is.
 */
#include "runner/docker/reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/docker/pull.h"

namespace runner::docker {
namespace {

// A digest that parses: sha256 takes exactly 64 hex digits in lower case. Refused rows below
// change its length, case or algorithm.
const std::string kSha = "sha256:" + std::string(64, 'a');

// In a refused row only policy and error are compared; familiar and tag_or_digest stay empty.
struct RefCase {
  std::string input;
  std::string normalised;  // empty: refused
  std::string familiar;
  std::string tag_or_digest;
  // "Always" for no tag, for "latest" and for text that does not parse; "IfNotPresent" for another
  // tag or for a digest, even beside "latest".
  std::string policy;  // the effective policy with none configured
  std::string error = "";
};

TEST(ImageReference, ParseNormaliseAndPolicy) {
  // Two rows sit at limits. A tag may have 128 characters, so 129 are refused. In the last row the
  // path has 250 characters, but "example.com/" adds 12, and the name of 262 exceeds 255: the host
  // counts towards the limit.
  const std::vector<RefCase> cases = {
      {"ubuntu", "docker.io/library/ubuntu", "ubuntu", "latest", "Always"},
      {"ubuntu:latest", "docker.io/library/ubuntu:latest", "ubuntu", "latest", "Always"},
      {"ubuntu:22.04", "docker.io/library/ubuntu:22.04", "ubuntu", "22.04", "IfNotPresent"},
      {"ubuntu@" + kSha, "docker.io/library/ubuntu@" + kSha, "ubuntu", kSha, "IfNotPresent"},
      {"ubuntu:latest@" + kSha, "docker.io/library/ubuntu:latest@" + kSha, "ubuntu", kSha,
       "IfNotPresent"},
      {"team/app:1", "docker.io/team/app:1", "team/app", "1", "IfNotPresent"},
      {"docker.io/ubuntu", "docker.io/library/ubuntu", "ubuntu", "latest", "Always"},
      {"index.docker.io/library/ubuntu:20.04", "docker.io/library/ubuntu:20.04", "ubuntu", "20.04",
       "IfNotPresent"},
      {"docker.io/library/a/b", "docker.io/library/a/b", "library/a/b", "latest", "Always"},
      {"localhost/app", "localhost/app", "localhost/app", "latest", "Always"},
      {"localhost:5000/team/app:1.0", "localhost:5000/team/app:1.0", "localhost:5000/team/app",
       "1.0", "IfNotPresent"},
      {"registry.example.com:8443/x__y.z--w:v_1-A", "registry.example.com:8443/x__y.z--w:v_1-A",
       "registry.example.com:8443/x__y.z--w", "v_1-A", "IfNotPresent"},
      {"Registry.Example.com/app", "Registry.Example.com/app", "Registry.Example.com/app", "latest",
       "Always"},
      // Refused.
      {"Ubuntu", "", "", "", "Always",
       "invalid reference format: repository name (library/Ubuntu) must be lowercase"},
      {"team/App:1", "", "", "", "Always",
       "invalid reference format: repository name (team/App) must be lowercase"},
      {"", "", "", "", "Always", "invalid reference format"},
      {"ubuntu:", "", "", "", "Always", "invalid reference format"},
      {"ubuntu::1", "", "", "", "Always", "invalid reference format"},
      {"-ubuntu", "", "", "", "Always", "invalid reference format"},
      {"ubuntu_", "", "", "", "Always", "invalid reference format"},
      {"a//b", "", "", "", "Always", "invalid reference format"},
      {"host:port/app", "", "", "", "Always", "invalid reference format"},
      {"ubuntu:" + std::string(129, 't'), "", "", "", "Always", "invalid reference format"},
      {"ubuntu@sha256:abc", "", "", "", "Always", "invalid reference format"},
      {"ubuntu@sha256:" + std::string(40, 'a'), "", "", "", "Always",
       "invalid checksum digest length"},
      {"ubuntu@md5:" + std::string(32, 'a'), "", "", "", "Always", "unsupported digest algorithm"},
      {"ubuntu@sha256:" + std::string(64, 'A'), "", "", "", "Always",
       "invalid checksum digest format"},
      {std::string(64, 'f'), "", "", "", "Always",
       "invalid repository name (" + std::string(64, 'f') +
           "), cannot specify 64-byte hexadecimal strings"},
      {"example.com/" + std::string(250, 'a'), "", "", "", "Always",
       "repository name must not be more than 255 characters"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto ref = ParseNormalizedNamed(c.input);
    // Takes the raw text and comes before the branch, so refused rows check it too.
    EXPECT_EQ(EffectivePullPolicy("", c.input), c.policy);
    if (c.normalised.empty()) {
      ASSERT_FALSE(ref) << ref->ToString();
      EXPECT_EQ(ref.error().Message(), c.error);
      // A refused reference holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(ref) << ref.error().Message();
    EXPECT_EQ(ref->ToString(), c.normalised);
    EXPECT_EQ(ref->FamiliarName(), c.familiar);
    EXPECT_EQ(ref->TagOrDigest(), c.tag_or_digest);
  }
}

// With no policy configured, "ubuntu" gives "Always" and "ubuntu:22.04" gives "IfNotPresent"; here
// both give what was configured. The third string shows that this does not depend on the image
// parsing.
TEST(ImageReference, ConfiguredPolicyAppliesToEveryImage) {
  for (const std::string image : {"ubuntu", "ubuntu:22.04", "Not A Reference"}) {
    EXPECT_EQ(EffectivePullPolicy("Never", image), "Never");
    EXPECT_EQ(EffectivePullPolicy("Always", image), "Always");
  }
}

}  // namespace
}  // namespace runner::docker
