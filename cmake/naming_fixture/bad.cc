// Planted: one name of each kind the naming check refuses.
namespace runner::NamingFixture {

constexpr int max_steps = 4;

enum class Mode { Native };

class step_runner {
 public:
  int run_all_Steps() const { return total + stepCount_; }

 private:
  int total = 0;
  int stepCount_ = 0;
};

int count_steps() { return max_steps; }

}  // namespace runner::NamingFixture
