/*
 * Builds native-mode jobs whose steps are shell scripts. Both builders take an assignment from the
 * JobService, set its execution mode and append steps to its definition in the order written, each
 * step being one /bin/sh -c command.
 */
#include "testsupport/sample_job.h"

namespace testsupport {

namespace {

void AddShellStep(api::varn::VarnJobDefinition& definition, const std::string& script) {
  auto* command = definition.add_steps()->mutable_command();
  command->add_command("/bin/sh");
  command->add_command("-c");
  // The whole script is one argument, so the shell parses its quotes, redirections and semicolons.
  command->add_command(script);
}

}  // namespace

api::varn::VarnRunnerAssignedJob SampleNativeJob(JobService& service, const std::string& job_id,
                                                 const std::string& organization_id) {
  api::varn::VarnRunnerAssignedJob a = service.NewAssignment(job_id, 0, organization_id);
  a.mutable_job()->set_name("sample native job");
  a.mutable_job()->set_required_execution_mode(api::varn::NATIVE);
  api::varn::VarnJobDefinition& d = *a.mutable_definition();
  AddShellStep(d, "echo '" + std::string(kSampleStep1Line) +
                      "'; echo 'a line on standard error' >&2; "
                      "echo 'greeting=hello' > \"$TOLLMARSH_OUTPUT\"");
  // The first step's > starts the output file afresh and this >> appends, which gives
  // kSampleJobOutput; a > here would lose greeting=hello.
  AddShellStep(
      d, "echo 'build=42' >> \"$TOLLMARSH_OUTPUT\"; echo '" + std::string(kSampleStep2Line) + "'");
  return a;
}

api::varn::VarnRunnerAssignedJob ShellJob(JobService& service, const std::string& job_id,
                                          const std::string& script,
                                          const std::string& organization_id) {
  api::varn::VarnRunnerAssignedJob a = service.NewAssignment(job_id, 0, organization_id);
  a.mutable_job()->set_required_execution_mode(api::varn::NATIVE);
  AddShellStep(*a.mutable_definition(), script);
  return a;
}

}  // namespace testsupport
