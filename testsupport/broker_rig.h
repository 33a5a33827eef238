// A job-service double and a job-service client registered with it
// (BrokerRig), for the tests of the job loop and of what runs jobs, and the
// step and job reports the double received, in order (JobReports).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/broker/client.h"
#include "runner/broker/job_state.h"
#include "testsupport/fake_clock.h"
#include "testsupport/job_service.h"
#include "varn/varn_service.pb.h"

namespace testsupport {

struct BrokerRig {
  // Registers "runner-1" of "org-1" with a fresh double; the client runs on
  // the double's clock, `clock`, its poll back-off waits the nominal waits
  // (a test that looks at the spread gives it a random of its own) and its
  // retried reports give up quickly.
  explicit BrokerRig(JobServiceOptions options = {}, core::Clock& clock = core::RealClock());

  // A job the double assigned, stored as the client's running job.
  std::pair<api::varn::VarnRunnerAssignedJob, runner::broker::JobStatePtr> RunningJob(
      const std::string& job_id = "job-1");

  FixedRandom nominal_waits;  // before the client, which uses it
  std::unique_ptr<JobService> service;
  std::unique_ptr<runner::broker::Client> client;
};

// The step and job reports the service received, in order: "start <index>",
// "complete <index> <result>", "job <result>".
std::vector<std::string> JobReports(const JobService& service);

}  // namespace testsupport
