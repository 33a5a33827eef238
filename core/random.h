// Randomness, injected like time: production code takes a Random& when it
// is made (SystemRandom()); tests pass a fixed one, so jitter is known.
#pragma once

namespace core {

class Random {
 public:
  virtual ~Random() = default;
  // A number in [0, 1).
  virtual double Fraction() = 0;
};

// One random source for the process, seeded from the system, safe for
// concurrent use.
Random& SystemRandom();

}  // namespace core
