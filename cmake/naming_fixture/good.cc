// The house's names, each kind once: the naming check passes it.
namespace runner::naming_fixture {

inline constexpr int kMaxSteps = 4;

enum class Mode { kNative, kDocker };

struct StepResult {
  int exit_code = 0;
};

class StepRunner {
 public:
  explicit StepRunner(int step_count) : step_count_(step_count) {}
  int RunAll(int first_step) const { return first_step + step_count_; }
  // An accessor of a member, after it in snake_case.
  int step_count() const { return step_count_; }

 private:
  int step_count_;
};

struct Text {
  int size = 0;
};

// The schemas' spelling of the in-place form.
void Sanitize_(Text* text) { text->size = 0; }

int CountSteps(const StepRunner& runner) {
  const int counted = runner.step_count();
  return counted < kMaxSteps ? counted : kMaxSteps;
}

}  // namespace runner::naming_fixture
