#include "runner/spawn/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace runner::spawn {

namespace {

void Signal(int fd) {
  const uint64_t one = 1;
  // Fails only when the counter would overflow: it is readable then anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

core::Result<Wake> Wake::Make() {
  core::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.ok()) return core::Fail(core::OsError("eventfd", "", errno));
  return Wake(std::move(fd));
}

Wake::Wake(core::UniqueFd fd) : fd_(std::move(fd)) {}

Wake::~Wake() {
  Forget();
  timer_.Cancel();
}

void Wake::OnDone(const core::Context& ctx, std::function<void()> also) {
  done_ = ctx.OnDone([fd = fd_.get(), also = std::move(also)] {
    if (also) also();
    Signal(fd);
  });
}

void Wake::After(core::Clock& clock, std::chrono::nanoseconds d) {
  timer_ = clock.Schedule(clock.Now() + d, [fd = fd_.get(), fired = fired_.get()] {
    fired->store(true);
    Signal(fd);
  });
}

void Wake::Clear() const {
  uint64_t count = 0;
  // Nonblocking: nothing to take back is no error.
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace runner::spawn
