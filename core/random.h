// Randomness: what jitters a wait takes a Random&; the program hands it
// SystemRandom() where it draws, and tests pass a fixed one, so jitter is
// known.
#pragma once

#include <cstdint>
#include <random>

#include "core/mutex.h"

namespace core {

class Random {
 public:
  virtual ~Random() = default;
  // A number in [0, 1).
  virtual double Fraction() = 0;
};

// Numbers from a pseudo-random generator (64-bit Mersenne Twister), the
// same from the same seed: the system's source seeds one, and simulations
// and tests that need many spread numbers, repeatable, seed their own.
// Safe for concurrent use.
class PseudoRandom final : public Random {
 public:
  explicit PseudoRandom(uint64_t seed) : engine_(seed) {}
  double Fraction() override;

 private:
  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

// One random source for the process, seeded from the system, safe for
// concurrent use.
Random& SystemRandom();

}  // namespace core
