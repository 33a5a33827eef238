/*
 * Turns exit codes into step results under two policies and builds the environment a step starts
 * with. Variables go from the step's protobuf map into a sorted vector of string views, have the
 * runner's values set over them, and are copied into owned strings by FlattenEnv. The views point
 * into the step and assignment messages, so both must stay alive and unchanged until that copy is
 * made. CheckStepEnvironments is separate from this path and looks at the names of a whole
 * definition.
 */
#include "runner/job/interpreter.h"

#include <algorithm>

#include "core/text.h"

namespace runner::job {
namespace {

using api::varn::Result;

// Environments keep views of these names, which static storage keeps valid.
constexpr char kSelfHostedVar[] = "TOLLMARSH_IS_SELF_HOSTED_RUNNER";
constexpr char kJobTokenVar[] = "TOLLMARSH_VARN_JOB_TOKEN";

// The part both policies share: the step's variables and the self-hosted
// mark.
Environment StepVariables(const api::varn::VarnJobStep& step) {
  std::vector<Environment::Var> vars;
  if (step.has_env()) {
    // Room for what the runner sets over them.
    vars.reserve(step.env().env().size() + 3);
    for (const auto& [name, value] : step.env().env()) vars.emplace_back(name, value);
  }
  Environment env(std::move(vars));
  // Set after the step's own variables are in, so a step that defines this name as "false" still
  // gets "true".
  env.Set(kSelfHostedVar, "true");
  return env;
}

}  // namespace

Environment::Environment(std::vector<Var> vars) : vars_(std::move(vars)) {
  // Set and Contains use binary search, which needs sorted names, and a protobuf map iterates in
  // no fixed order.
  std::ranges::sort(vars_, {}, &Var::first);
}

void Environment::Set(std::string_view name, std::string_view value) {
  auto at = std::ranges::lower_bound(vars_, name, {}, &Var::first);
  if (at != vars_.end() && at->first == name) {
    at->second = value;
  } else {
    // Inserting at the lower bound keeps the names sorted: B lands between A and C.
    vars_.insert(at, Var(name, value));
  }
}

bool Environment::Contains(std::string_view name) const {
  auto at = std::ranges::lower_bound(vars_, name, {}, &Var::first);
  return at != vars_.end() && at->first == name;
}

ExitInterpretation StandardInterpreter::InterpretExitCode(int exit_code, int32_t) const {
  return {exit_code == 0 ? Result::RESULT_SUCCESS : Result::RESULT_FAILURE, false};
}

Environment StandardInterpreter::StepEnv(const api::varn::VarnRunnerAssignedJob&,
                                         const api::varn::VarnJobStep& step) const {
  return StepVariables(step);
}

bool StandardInterpreter::ShouldContinueOnFailure(Result result) const {
  return result == Result::RESULT_SUCCESS || result == Result::RESULT_SKIPPED;
}

ExitInterpretation WorkflowInterpreter::InterpretExitCode(int exit_code, int32_t step_index) const {
  if (exit_code == 0) return {Result::RESULT_SUCCESS, false};
  // Tested before the codes below, so exit code 2 in step 0 is an error and not a tolerated
  // failure.
  if (step_index == 0) return {Result::RESULT_ERRORED, false};
  if (exit_code == 2) return {Result::RESULT_FAILURE, true};
  if (exit_code == 3) return {Result::RESULT_SKIPPED, false};
  return {Result::RESULT_FAILURE, false};
}

Environment WorkflowInterpreter::StepEnv(const api::varn::VarnRunnerAssignedJob& assignment,
                                         const api::varn::VarnJobStep& step) const {
  Environment env = StepVariables(step);
  // The token goes only where the step asks for it by name.
  if (env.Contains(kJobTokenVar) && !assignment.job_token().empty()) {
    // With an empty job token this is skipped and the step keeps its own value.
    env.Set(kJobTokenVar, assignment.job_token());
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
      // Ends the check at the first bad name found; index 1 is reported as step 2.
      return core::Fail("invalid environment variable name " + core::Quote(name) + " in step " +
                        std::to_string(i + 1) + ": " + why);
    }
  }
  return core::Ok();
}

std::vector<std::string> FlattenEnv(const Environment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.vars().size());
  for (const auto& [name, value] : env.vars()) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace runner::job
