// The set-up every test against the private dockerd shares: the daemon of
// the test process (dockerd_fixture.h) and the runner's engine client for
// it, or the test skipped with the reason where no daemon can start.
//
//   class MyEngineTest : public testsupport::RealEngineFixture {};
//   TEST_F(MyEngineTest, Pings) { EXPECT_TRUE(client_->Ping(ctx_)); }
//
// A fixture that sets up more calls RealEngineFixture::SetUp() first and
// returns when the test was skipped or failed there.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/context.h"
#include "runner/docker/engine_client.h"

namespace testsupport {

class RealEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // True when SetUp skipped or failed the test.
  bool NotSetUp() const { return IsSkipped() || HasFatalFailure(); }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<runner::docker::EngineClient> client_;
};

}  // namespace testsupport
