/*
 * Holds the one not-found error that every check for a missing object compares against.
 */
#include "runner/docker/client.h"

namespace runner::docker {

const core::Error& ErrNotFound() {
  static const core::Error err = core::Error::New("not found");
  return err;
}

bool IsNotFound(const core::Error& err) { return err.Is(ErrNotFound()); }

}  // namespace runner::docker
