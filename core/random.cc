#include "core/random.h"

namespace core {

double PseudoRandom::Fraction() {
  uint64_t bits;
  {
    MutexLock lock(mu_);
    bits = engine_();
  }
  // 53 random bits: every value exactly representable, 1.0 never reached.
  return static_cast<double>(bits & ((uint64_t{1} << 53) - 1)) /
         static_cast<double>(uint64_t{1} << 53);
}

Random& SystemRandom() {
  // Never destroyed: used until exit.
  static auto* random = new PseudoRandom(std::random_device{}());
  return *random;
}

}  // namespace core
