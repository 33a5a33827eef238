// A job-service double and a client registered with it, for the broker tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runner/broker/client.h"
#include "runner/config/config.h"
#include "testsupport/job_service.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::broker {

// The runner's key pair in its file forms.
struct KeyFiles {
  std::string private_pem;  // PKCS #1
  std::string public_pem;   // PKIX
};

inline const KeyFiles& TestKey() {
  static const KeyFiles key = [] {
    testsupport::TestKey k = testsupport::TestKey::Rsa();
    return KeyFiles{k.PrivatePkcs1Pem(), k.PublicPem()};
  }();
  return key;
}

struct Rig {
  explicit Rig(testsupport::JobServiceOptions options = {})
      : service(std::make_unique<testsupport::JobService>(std::move(options))) {
    service->AddRunner("runner-1", "org-1", TestKey().public_pem);
    config::Config config;
    config.server = service->Url();
    config.working_directory = dir.str();
    auto made = NewClient(config);
    if (!made) ADD_FAILURE() << made.error().Message();
    client = std::move(*made);
    auto loaded = client->LoadAuthFromPrivateKeyPEM("runner-1", "org-1", TestKey().private_pem);
    if (!loaded) ADD_FAILURE() << loaded.error().Message();
    // Retried reports give up quickly in tests.
    client->SetRetryConfig({std::chrono::milliseconds(300), std::chrono::milliseconds(5),
                            std::chrono::milliseconds(20), 0});
  }

  // A job the double assigned, stored as the client's running job.
  std::pair<api::varn::VarnRunnerAssignedJob, JobStatePtr> RunningJob(
      const std::string& job_id = "job-1") {
    auto assignment = service->NewAssignment(job_id, 1, "org-1");
    JobStatePtr job = client->SetJobState(assignment.job_token(), "org-1", job_id, {});
    return {assignment, job};
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::JobService> service;
  std::unique_ptr<Client> client;
};

}  // namespace runner::broker
