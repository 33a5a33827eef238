// SIGHUP as a request to reopen log files.
//
// Nothing changes for SIGHUP until the first watch is added: the process
// keeps the default disposition (SIGHUP ends it) until then. From the first
// watch on, the signal handler only writes into a pipe (a self-pipe) that
// one dispatcher thread reads; for every signal the dispatcher calls each
// watch in the order they were added. Signals that arrive while the
// dispatcher is busy are folded into one more round.
//
// The dispatcher runs for the rest of the process and is never joined: it
// blocks in a read while the process exits, and touches nothing but its own
// never-destroyed state and what its watches reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/error.h"

namespace structlog {

// `on_hup` runs on the dispatcher thread at every SIGHUP from now on, until
// it returns false (its target is gone). The first watch installs the
// handler and starts the dispatcher; a failure to do so is returned.
core::Status WatchHup(std::function<bool()> on_hup);

// SIGHUPs the handler has seen so far.
uint64_t HupsRaised();
// Waits until at least `n` SIGHUPs have been raised and every watch has run
// for them; false when `timeout` passes first.
bool WaitHupsHandled(uint64_t n, std::chrono::milliseconds timeout);

}  // namespace structlog
