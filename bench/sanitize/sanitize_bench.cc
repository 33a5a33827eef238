// Sanitizing a job assignment (what a log line of it costs) against a plain
// protobuf deep copy of the same assignment. Goal: at most about 3x the copy.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"
#include "varn/varn_service.pb.h"

namespace {

using api::varn::VarnRunnerAssignedJob;

// An assignment of the size a real pipeline job has: a dozen container steps
// with arguments, mounts and environments, volumes, flags and a job record.
VarnRunnerAssignedJob MakeAssignment() {
  VarnRunnerAssignedJob a;
  a.set_job_token("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJqb2IifQ.c2lnbmF0dXJl");
  auto* def = a.mutable_definition();
  for (int i = 0; i < 12; ++i) {
    auto* step = def->add_steps();
    auto* c = step->mutable_container();
    c->set_image("registry.example.com/team/build-image:1.2." + std::to_string(i));
    c->set_command("/bin/sh");
    c->add_args("-c");
    c->add_args("make -j8 test TARGET=step" + std::to_string(i));
    c->set_working_directory("/workspace/src");
    for (int m = 0; m < 3; ++m) {
      auto* mount = c->add_volume_mounts();
      mount->set_volume_name("vol" + std::to_string(m));
      mount->set_mount_path("/mnt/vol" + std::to_string(m));
    }
    auto& env = *step->mutable_env()->mutable_env();
    for (int e = 0; e < 10; ++e) env["VAR_" + std::to_string(e)] = "value-" + std::to_string(e);
    step->mutable_timeout()->set_seconds(600);
  }
  for (int v = 0; v < 3; ++v) def->add_volumes()->set_name("vol" + std::to_string(v));
  def->mutable_security_context()->set_fs_group(1000);
  def->mutable_timeout()->set_seconds(3600);
  auto* job = a.mutable_job();
  job->set_id("0f8e5d3c-1a2b-4c5d-8e9f-0a1b2c3d4e5f");
  job->set_organization_id("6a7b8c9d-0e1f-2a3b-4c5d-6e7f8a9b0c1d");
  job->set_name("build and test");
  job->set_url("https://vanto.example.com/org/jobs/0f8e5d3c");
  job->add_labels("linux");
  job->add_labels("x64");
  (*job->mutable_execution_mode_flags())["IS_WORKFLOW"] = "true";
  (*job->mutable_execution_mode_flags())["TOLLMARSH_RUNTIME_VERSION"] = "1.4.0";
  job->set_required_execution_mode(api::varn::CONTAINER);
  return a;
}

void BM_DeepCopy(benchmark::State& state) {
  const VarnRunnerAssignedJob assignment = MakeAssignment();
  for (auto _ : state) {
    std::unique_ptr<google::protobuf::Message> copy(assignment.New());
    copy->CopyFrom(assignment);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_DeepCopy);

void BM_Sanitize(benchmark::State& state) {
  schema::RegisterSchemas();
  const VarnRunnerAssignedJob assignment = MakeAssignment();
  benchmark::DoNotOptimize(schema::sanitize::Sanitize(&assignment));  // plans built here
  for (auto _ : state) {
    auto copy = schema::sanitize::Sanitize(&assignment);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_Sanitize);

}  // namespace

BENCHMARK_MAIN();
