/*
 * Joins a job-service double to a real client and turns the calls the double recorded into short
 * text lines. The constructor gives the double the public half of a key pair and the client the
 * private half, so both must come from the same RunnerKey. RunningJob then makes a job on the
 * double and stores it in the client, and JobReports reads back what arrived.
 */
#include "testsupport/broker_rig.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testsupport/signing.h"

namespace testsupport {
namespace {

// The runner's key pair in its file forms.
struct KeyFiles {
  std::string private_pem;  // PKCS #1
  std::string public_pem;   // PKIX
};

const KeyFiles& RunnerKey() {
  // Made on first use and then shared by the rigs of the process, so the key is generated once.
  static const KeyFiles key = [] {
    TestKey k = TestKey::Rsa();
    return KeyFiles{k.PrivatePkcs1Pem(), k.PublicPem()};
  }();
  return key;
}

}  // namespace

BrokerRig::BrokerRig(JobServiceOptions options, core::Clock& clock) {
  service = std::make_unique<JobService>(std::move(options), clock);
  service->AddRunner("runner-1", "org-1", RunnerKey().public_pem);
  client = runner::broker::Client::Create(clock, service->Url());
  client->SetRandomForTest(nominal_waits);
  auto loaded = client->LoadAuthFromPrivateKeyPem("runner-1", "org-1", RunnerKey().private_pem);
  // A key that does not load fails the test but lets the constructor finish.
  if (!loaded) ADD_FAILURE() << loaded.error().Message();
  // Retried reports give up quickly in tests.
  client->SetRetryConfigForTest({std::chrono::milliseconds(300), std::chrono::milliseconds(5),
                                 std::chrono::milliseconds(20), 0});
}

std::pair<api::varn::VarnRunnerAssignedJob, runner::broker::JobStatePtr> BrokerRig::RunningJob(
    const std::string& job_id) {
  auto assignment = service->NewAssignment(job_id, 1, "org-1");
  runner::broker::JobStatePtr job =
      client->SetJobState(assignment.job_token(), "org-1", job_id, {});
  return {assignment, job};
}

std::vector<std::string> JobReports(const JobService& service) {
  std::vector<std::string> reports;
  for (const auto& c : service.Calls()) {
    switch (c.call) {
      case Call::kStartStep:
        reports.push_back("start " + std::to_string(c.step));
        break;
      case Call::kCompleteStep:
        // A body without a result key reads as RESULT_UNKNOWN, as in "complete 2 RESULT_UNKNOWN".
        reports.push_back("complete " + std::to_string(c.step) + " " +
                          c.body.value("result", std::string("RESULT_UNKNOWN")));
        break;
      case Call::kCompleteJob:
        reports.push_back("job " + c.body.value("result", std::string("RESULT_UNKNOWN")));
        break;
      default:
        break;
    }
  }
  return reports;
}

}  // namespace testsupport
