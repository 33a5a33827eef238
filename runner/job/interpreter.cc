#include "runner/job/interpreter.h"

#include "core/text.h"

namespace runner::job {
namespace {

using api::varn::Result;

constexpr char kSelfHostedVar[] = "TOLLMARSH_IS_SELF_HOSTED_RUNNER";
constexpr char kJobTokenVar[] = "TOLLMARSH_VARN_JOB_TOKEN";

// The part both policies share: the step's variables and the self-hosted mark.
EnvMap StepEnvMap(const api::varn::VarnJobStep& step) {
  EnvMap env;
  if (step.has_env()) {
    for (const auto& [name, value] : step.env().env()) env[name] = value;
  }
  env[kSelfHostedVar] = "true";
  return env;
}

}  // namespace

ExitInterpretation StandardInterpreter::InterpretExitCode(int exit_code, int32_t) const {
  return {exit_code == 0 ? Result::RESULT_SUCCESS : Result::RESULT_FAILURE, false};
}

EnvMap StandardInterpreter::StepEnv(const api::varn::VarnRunnerAssignedJob&,
                                    const api::varn::VarnJobStep& step) const {
  return StepEnvMap(step);
}

bool StandardInterpreter::ShouldContinueOnFailure(Result result) const {
  return result == Result::RESULT_SUCCESS || result == Result::RESULT_SKIPPED;
}

ExitInterpretation WorkflowInterpreter::InterpretExitCode(int exit_code, int32_t step_index) const {
  if (exit_code == 0) return {Result::RESULT_SUCCESS, false};
  if (step_index == 0) return {Result::RESULT_ERRORED, false};
  if (exit_code == 2) return {Result::RESULT_FAILURE, true};
  if (exit_code == 3) return {Result::RESULT_SKIPPED, false};
  return {Result::RESULT_FAILURE, false};
}

EnvMap WorkflowInterpreter::StepEnv(const api::varn::VarnRunnerAssignedJob& assignment,
                                    const api::varn::VarnJobStep& step) const {
  EnvMap env = StepEnvMap(step);
  // The token goes only where the step asks for it by name.
  if (auto it = env.find(kJobTokenVar); it != env.end() && !assignment.job_token().empty()) {
    it->second = assignment.job_token();
  }
  return env;
}

bool WorkflowInterpreter::ShouldContinueOnFailure(Result result) const {
  return result != Result::RESULT_ERRORED;
}

core::Status CheckStepEnvironments(const api::varn::VarnJobDefinition& definition) {
  for (int i = 0; i < definition.steps_size(); ++i) {
    const api::varn::VarnJobStep& step = definition.steps(i);
    if (!step.has_env()) continue;
    for (const auto& [name, value] : step.env().env()) {
      std::string why;
      if (name.empty()) {
        why = "it is empty";
      } else if (name.find('=') != std::string::npos) {
        why = "it holds \"=\"";
      } else if (name.find('\0') != std::string::npos) {
        why = "it holds a NUL byte";
      } else {
        continue;
      }
      return core::Fail("invalid environment variable name " + core::Quote(name) + " in step " +
                        std::to_string(i + 1) + ": " + why);
    }
  }
  return core::Ok();
}

std::vector<std::string> FlattenEnv(const EnvMap& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace runner::job
