#include "core/random.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace core {
namespace {

class SystemRandomImpl final : public Random {
 public:
  double Fraction() override {
    uint64_t bits;
    {
      std::lock_guard lock(mu_);
      bits = engine_();
    }
    // 53 random bits: every value exactly representable, 1.0 never reached.
    return static_cast<double>(bits & ((uint64_t{1} << 53) - 1)) /
           static_cast<double>(uint64_t{1} << 53);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

Random& SystemRandom() {
  static auto* random = new SystemRandomImpl();  // never destroyed: used until exit
  return *random;
}

}  // namespace core
