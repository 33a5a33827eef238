/*
 * Points the fixture's client at the shared daemon. The skip and the failed assertion both return
 * from SetUp at once, before client_ is set.
 */
#include "testsupport/real_engine.h"

#include "runner/httpclient/curl_transport.h"
#include "testsupport/dockerd_fixture.h"

namespace testsupport {

void RealEngineFixture::SetUp() {
  Dockerd& dockerd = SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  auto client =
      runner::docker::EngineClient::Create(dockerd.Host(), runner::httpclient::DefaultTransport());
  ASSERT_TRUE(client) << client.error().Message();
  client_ = *client;
}

}  // namespace testsupport
