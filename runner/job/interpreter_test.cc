/*
 * Checks both step policies, the environments they build, and the refusal of names that cannot be
 * written as "name=value". Most tests are tables run in a loop, and each failure message names its
 * case. StepWithEnv turns a plain map into a step message, and AsMap turns an environment back
 * into a map, so inputs and expectations are written in the same form.
 */
#include "runner/job/interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace runner::job {
namespace {

using api::varn::Result;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
// A step's variables, name to value, as a step's definition is made from.
using EnvMap = std::map<std::string, std::string>;

// The same exit codes are tried under both policies and at different steps. Codes 2 and 3 are
// plain failures under the standard policy, errors at workflow step 0, and a tolerated failure and
// a skip at later workflow steps. Codes such as 4, 255 and -1 show that the rest fall through to
// an ordinary failure.
TEST(InterpretExitCodeTest, Table) {
  StandardInterpreter standard;
  WorkflowInterpreter workflow;
  struct Case {
    const StepInterpreter* policy;
    int32_t step;
    int exit_code;
    ExitInterpretation want;
  } cases[] = {
      {&standard, 0, 0, {Result::RESULT_SUCCESS, false}},
      {&standard, 0, 1, {Result::RESULT_FAILURE, false}},
      {&standard, 3, 2, {Result::RESULT_FAILURE, false}},
      {&standard, 3, 3, {Result::RESULT_FAILURE, false}},
      {&standard, 1, 137, {Result::RESULT_FAILURE, false}},
      {&standard, 1, -1, {Result::RESULT_FAILURE, false}},
      {&workflow, 0, 0, {Result::RESULT_SUCCESS, false}},
      {&workflow, 0, 1, {Result::RESULT_ERRORED, false}},
      {&workflow, 0, 2, {Result::RESULT_ERRORED, false}},
      {&workflow, 0, 3, {Result::RESULT_ERRORED, false}},
      {&workflow, 0, -1, {Result::RESULT_ERRORED, false}},
      {&workflow, 1, 0, {Result::RESULT_SUCCESS, false}},
      {&workflow, 1, 3, {Result::RESULT_SKIPPED, false}},
      {&workflow, 4, 2, {Result::RESULT_FAILURE, true}},
      {&workflow, 1, 1, {Result::RESULT_FAILURE, false}},
      {&workflow, 1, 4, {Result::RESULT_FAILURE, false}},
      {&workflow, 1, 255, {Result::RESULT_FAILURE, false}},
      {&workflow, 2, -1, {Result::RESULT_FAILURE, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy->InterpretExitCode(c.exit_code, c.step), c.want)
        << (c.policy->IsWorkflow() ? "workflow" : "standard") << " step " << c.step << " exit "
        << c.exit_code;
  }
  EXPECT_FALSE(standard.IsWorkflow());
  EXPECT_TRUE(workflow.IsWorkflow());
}

// The policies differ on most results: the standard one goes on only after success or a skip, the
// workflow one after anything but an error. RESULT_UNKNOWN therefore stops a plain job but not a
// workflow job.
TEST(ShouldContinueOnFailureTest, Table) {
  StandardInterpreter standard;
  WorkflowInterpreter workflow;
  struct Case {
    Result result;
    bool standard;
    bool workflow;
  } cases[] = {
      {Result::RESULT_UNKNOWN, false, true},  {Result::RESULT_SUCCESS, true, true},
      {Result::RESULT_FAILURE, false, true},  {Result::RESULT_ABORTED, false, true},
      {Result::RESULT_SKIPPED, true, true},   {Result::RESULT_TIMED_OUT, false, true},
      {Result::RESULT_ERRORED, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standard.ShouldContinueOnFailure(c.result), c.standard) << Result_Name(c.result);
    EXPECT_EQ(workflow.ShouldContinueOnFailure(c.result), c.workflow) << Result_Name(c.result);
  }
}

// Copies the views into owned strings, so the returned map no longer depends on the step or
// assignment behind them.
EnvMap AsMap(const Environment& env) {
  EnvMap map;
  for (const auto& [name, value] : env.vars()) {
    // The map alone would hide a repeated name, so a failed insertion is reported as a test
    // failure.
    EXPECT_TRUE(map.emplace(name, value).second) << "twice: " << name;
  }
  return map;
}

api::varn::VarnJobStep StepWithEnv(const EnvMap& env) {
  api::varn::VarnJobStep step;
  step.mutable_command()->add_command("true");
  // mutable_env creates the env message when first called, so an empty map leaves the step without
  // one and has_env stays false.
  for (const auto& [k, v] : env) (*step.mutable_env()->mutable_env())[k] = v;
  return step;
}

// The token reaches a step only when three things hold: the workflow policy, a step that names the
// variable, and a non-empty job token. The cases drop each of these in turn. An empty value still
// counts as naming the variable.
TEST(StepEnvTest, Table) {
  StandardInterpreter standard;
  WorkflowInterpreter workflow;
  api::varn::VarnRunnerAssignedJob with_token;
  with_token.set_job_token("job-token-123");
  api::varn::VarnRunnerAssignedJob without_token;
  struct Case {
    std::string name;
    const StepInterpreter* policy;
    const api::varn::VarnRunnerAssignedJob* assignment;
    EnvMap step_env;
    EnvMap want;
  } cases[] = {
      {"no env, standard",
       &standard,
       &with_token,
       {},
       {{"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"}}},
      {"no env, workflow: no token without asking",
       &workflow,
       &with_token,
       {},
       {{"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"}}},
      {"step values kept, self-hosted forced",
       &standard,
       &with_token,
       {{"A", "1"}, {"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "false"}},
       {{"A", "1"}, {"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"}}},
      {"workflow token injected into an empty value",
       &workflow,
       &with_token,
       {{"TOLLMARSH_VARN_JOB_TOKEN", ""}},
       {{"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"},
        {"TOLLMARSH_VARN_JOB_TOKEN", "job-token-123"}}},
      {"workflow token replaces a value",
       &workflow,
       &with_token,
       {{"TOLLMARSH_VARN_JOB_TOKEN", "placeholder"}},
       {{"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"},
        {"TOLLMARSH_VARN_JOB_TOKEN", "job-token-123"}}},
      {"workflow without a job token keeps the step's value",
       &workflow,
       &without_token,
       {{"TOLLMARSH_VARN_JOB_TOKEN", "placeholder"}},
       {{"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"}, {"TOLLMARSH_VARN_JOB_TOKEN", "placeholder"}}},
      {"standard never injects",
       &standard,
       &with_token,
       {{"TOLLMARSH_VARN_JOB_TOKEN", ""}},
       {{"TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true"}, {"TOLLMARSH_VARN_JOB_TOKEN", ""}}},
  };
  for (const Case& c : cases) {
    api::varn::VarnJobStep step = StepWithEnv(c.step_env);
    // The environment's views point into `step` and the assignment, which both live past this
    // call.
    EXPECT_EQ(AsMap(c.policy->StepEnv(*c.assignment, step)), c.want) << c.name;
    // Setting the token or the self-hosted mark must change the views alone, so the message's own
    // map is compared with what it was made from.
    EnvMap after(step.env().env().begin(), step.env().env().end());
    EXPECT_EQ(after, c.step_env) << c.name << ": the step's own map changed";
  }
}

TEST(FlattenEnvTest, OneEntryPerVariable) {
  EXPECT_THAT(FlattenEnv(Environment()), ElementsAre());
  // Given out of order so that the constructor has to sort them.
  Environment env({{"EQ", "a=b"}, {"A", "1"}, {"EMPTY", ""}});
  // A new name goes in at its sorted place, between A and EMPTY, whereas setting A below
  // overwrites "1" and adds no entry.
  env.Set("B", "2");
  env.Set("A", "over");
  // An empty value still gives "EMPTY=", and a value may hold "=": "EQ=a=b" splits at its first
  // "=" into EQ and "a=b".
  EXPECT_THAT(FlattenEnv(env), ElementsAre("A=over", "B=2", "EMPTY=", "EQ=a=b"));
}

// A name must come back as itself from "name=value": one holding "=" would
// set another variable (TOLLMARSH_OUTPUT=/etc/hostile with value x sets
// TOLLMARSH_OUTPUT), one holding a NUL would end there, an empty one names
// nothing. The first refused names itself and its step; a value may hold
// anything.
TEST(CheckStepEnvironmentsTest, NamesThatCannotBeWrittenAreRefused) {
  struct Case {
    std::string name;
    EnvMap second_step;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain names, any values", {{"A_1", "x=y"}, {"B", std::string("\0", 1)}, {"C", ""}}, ""},
      {"a name holding \"=\"",
       {{"TOLLMARSH_OUTPUT=/etc/hostile", "x"}},
       "invalid environment variable name \"TOLLMARSH_OUTPUT=/etc/hostile\" in step 2: it holds "
       "\"=\""},
      {"an empty name",
       {{"", "x"}},
       "invalid environment variable name \"\" in step 2: it is empty"},
      {"a name holding a NUL",
       {{std::string("A\0B", 3), "x"}},
       "invalid environment variable name \"A\\x00B\" in step 2: it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid first step makes the loop go past index 0, which is why the expected messages say
    // step 2.
    api::varn::VarnJobDefinition definition;
    *definition.add_steps() = StepWithEnv({{"FIRST", "ok"}});
    *definition.add_steps() = StepWithEnv(c.second_step);
    // A step with no env message is passed over, so it must not turn an accepted definition into a
    // refused one.
    definition.add_steps();  // none at all
    auto checked = CheckStepEnvironments(definition);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      // Asserted, since reading the error below makes sense only after a refusal.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace runner::job
