// Step interpreters: the per-job policy that decides what a step's exit code
// means, which environment a step gets, whether the job is a workflow job,
// and whether the job goes on after a failed step.
//
// A plain job runs under StandardInterpreter; a job driven by the workflow
// runtime under WorkflowInterpreter. The executors use the StepInterpreter
// side; the job handler uses the same value as its ControlFlowPolicy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "varn/varn_service.pb.h"

namespace runner::job {

// A step's environment: each variable's name and value, one per name, in
// the order of the names. It holds views only, of the job's decoded message
// and of the runner's own strings, which outlive it: a job's variables are
// held once, however many there are, until the step's start writes them out.
class Environment {
 public:
  using Var = std::pair<std::string_view, std::string_view>;

  Environment() = default;
  // Of `vars`, whose names are each once in it (a message's map's).
  explicit Environment(std::vector<Var> vars);

  // Sets `name` to `value`, over the value it had.
  void Set(std::string_view name, std::string_view value);
  bool Contains(std::string_view name) const;
  std::span<const Var> vars() const { return vars_; }

 private:
  std::vector<Var> vars_;
};

struct ExitInterpretation {
  api::varn::Result result = api::varn::RESULT_UNKNOWN;
  // Set when this step's failure must not become the job's result.
  bool tolerated = false;

  friend bool operator==(const ExitInterpretation&, const ExitInterpretation&) = default;
};

class StepInterpreter {
 public:
  virtual ~StepInterpreter() = default;
  // `step_index` is the step's 0-based position in the job definition.
  virtual ExitInterpretation InterpretExitCode(int exit_code, int32_t step_index) const = 0;
  virtual bool IsWorkflow() const = 0;
  // Views of the step's own variables, which stay as they are, and the
  // runner's.
  virtual Environment StepEnv(const api::varn::VarnRunnerAssignedJob& assignment,
                              const api::varn::VarnJobStep& step) const = 0;
};

class ControlFlowPolicy {
 public:
  virtual ~ControlFlowPolicy() = default;
  // Whether the job's next step runs after a step ended with `result`.
  virtual bool ShouldContinueOnFailure(api::varn::Result result) const = 0;
};

// Plain jobs: 0 succeeds, anything else fails, and every failure stops the job.
class StandardInterpreter final : public StepInterpreter, public ControlFlowPolicy {
 public:
  ExitInterpretation InterpretExitCode(int exit_code, int32_t step_index) const override;
  bool IsWorkflow() const override { return false; }
  Environment StepEnv(const api::varn::VarnRunnerAssignedJob& assignment,
                      const api::varn::VarnJobStep& step) const override;
  bool ShouldContinueOnFailure(api::varn::Result result) const override;
};

// Workflow jobs: step 0 is the runtime's own set-up, whose failure is an
// error of the job; later steps speak the runtime's exit codes (2 a
// tolerated failure, 3 skipped). Only an errored step stops the job.
class WorkflowInterpreter final : public StepInterpreter, public ControlFlowPolicy {
 public:
  ExitInterpretation InterpretExitCode(int exit_code, int32_t step_index) const override;
  bool IsWorkflow() const override { return true; }
  // Also hands the job token to a step that names TOLLMARSH_VARN_JOB_TOKEN.
  Environment StepEnv(const api::varn::VarnRunnerAssignedJob& assignment,
                      const api::varn::VarnJobStep& step) const override;
  bool ShouldContinueOnFailure(api::varn::Result result) const override;
};

// "name=value" entries, one per variable, in the environment's order.
std::vector<std::string> FlattenEnv(const Environment& env);

// Every name of every step's environment can be written as "name=value"
// and read back as the same name: none is empty or holds "=" or a NUL byte
// (the system would read "A=B" with value "x" as the name "A"). Otherwise:
// "invalid environment variable name <name, quoted> in step <number>: it is
// empty" (or "it holds \"=\"", "it holds a NUL byte").
core::Status CheckStepEnvironments(const api::varn::VarnJobDefinition& definition);

}  // namespace runner::job
