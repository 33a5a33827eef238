/*
 * Runs NormalizeImage over a table of image references and compares each result with the full name
 * written out by hand.
 */
#include "testsupport/fake_docker_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {
namespace {

TEST(NormalizeImage, AsTheEngineNamesImages) {
  const std::string digest =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string image;
    std::string want;
  };
  // A colon counts as a tag only after the last slash: "registry:5000/app" still gains ":latest",
  // while "registry:5000/app:2" keeps its 2.
  const Case cases[] = {
      {"ubuntu", "docker.io/library/ubuntu:latest"},
      {"ubuntu:22.04", "docker.io/library/ubuntu:22.04"},
      {"docker.io/library/ubuntu:latest", "docker.io/library/ubuntu:latest"},
      {"index.docker.io/ubuntu", "docker.io/library/ubuntu:latest"},
      {"team/app:1", "docker.io/team/app:1"},
      {"ghcr.io/team/app", "ghcr.io/team/app:latest"},
      {"localhost/app:dev", "localhost/app:dev"},
      {"registry:5000/app", "registry:5000/app:latest"},
      {"registry:5000/app:2", "registry:5000/app:2"},
      {"ubuntu@" + digest, "docker.io/library/ubuntu@" + digest},
      {"ubuntu:22.04@" + digest, "docker.io/library/ubuntu@" + digest},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeImage(c.image), c.want) << c.image;
  }
}

}  // namespace
}  // namespace testsupport
