/*
 * Decides for each image whether it must be pulled, and pulls up to three at a time for one job.
 * PullImages starts a task per image; the task waits for a slot and then runs PullImageWithPolicy,
 * which asks the engine for a local copy where the policy allows one and otherwise goes to
 * DoPullImage. The tasks share the slot count, the first error and the ended flag, all guarded by
 * one mutex that is not held during a pull.
 */
#include "runner/docker/pull.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/sync.h"
#include "core/text.h"
#include "runner/docker/reference.h"
#include "runner/logging/logger.h"

namespace runner::docker {

const core::Error& ErrImagePullFailed() {
  // Built on the first call; the language makes that initialization thread safe, which matters
  // because pulls can fail on several tasks at once.
  static const core::Error err = core::Error::New("image pull failed");
  return err;
}

std::string EffectivePullPolicy(std::string_view configured, std::string_view image) {
  if (!configured.empty()) return std::string(configured);
  auto ref = ParseNormalizedNamed(image);
  if (!ref) return std::string(kPullAlways);
  // The digest is looked at before the tag, so a reference with both, such as
  // "app:latest@sha256:...", counts as pinned.
  if (!ref->digest.empty()) return std::string(kPullIfNotPresent);
  if (!ref->tag.empty() && ref->tag != "latest") return std::string(kPullIfNotPresent);
  return std::string(kPullAlways);
}

ImagePuller::ImagePuller(std::shared_ptr<DockerClient> docker, std::string pull_policy,
                         std::shared_ptr<RegistryAuthProvider> registry_auth,
                         std::chrono::nanoseconds pull_timeout)
    : docker_(std::move(docker)),
      pull_policy_(std::move(pull_policy)),
      registry_auth_(std::move(registry_auth)),
      pull_timeout_(pull_timeout) {}

core::Status ImagePuller::PullImages(const core::Context& ctx,
                                     const std::vector<std::string>& images) {
  std::mutex mu;
  std::condition_variable cv;
  int free_slots = kMaxConcurrentPulls;
  std::optional<core::Error> first_error;
  bool ended = false;

  // Tasks waiting for a slot also wake when the job's context ends. They
  // learn of it from this flag, never by asking the context with `mu` held:
  // a context whose deadline has passed ends when asked, running this
  // callback, which takes `mu`.
  core::DoneRegistration wake = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });

  auto run = [&](const std::string& image) {
    {
      std::unique_lock lock(mu);
      // The condition is tested again under the lock after each wake-up, so a spurious one does no
      // harm. An end or an error lets a task through without a slot, hence the second check before
      // a slot is taken.
      cv.wait(lock, [&] { return free_slots > 0 || first_error || ended; });
      if (ended || first_error) return;
      --free_slots;
    }
    core::Status s = PullImageWithPolicy(ctx, image);
    std::lock_guard lock(mu);
    ++free_slots;
    // Every task still waiting ends on the first error: one woken by a slot
    // skips its pull without passing the slot on.
    if (!s && !first_error) {
      first_error = s.error();
      cv.notify_all();
    } else {
      // One slot became free, so waking one waiter is enough.
      cv.notify_one();
    }
  };

  std::set<std::string> seen;
  std::vector<core::Task> tasks;
  for (const std::string& image : images) {
    if (!seen.insert(image).second) continue;
    // The task keeps references to run and to the caller's string. Both outlive it because
    // PullImages joins its tasks before it returns.
    auto task = core::Task::Start([&run, &image] { run(image); });
    if (!task) {
      // Tasks started earlier may be recording an error at this moment, so the lock is needed. The
      // break still leads to the joins below.
      std::lock_guard lock(mu);
      if (!first_error) first_error = core::Wrap(task.error(), "failed to pull image " + image);
      cv.notify_all();
      break;
    }
    tasks.push_back(std::move(*task));
  }
  // Joining comes before taking the lock, because a task needs mu to give its slot back; holding
  // it here would deadlock.
  for (core::Task& t : tasks) t.Join();

  // Locals are destroyed in reverse order: this lock is released first, then wake goes, and only
  // then cv and mu, which the callback of wake uses.
  std::lock_guard lock(mu);
  if (first_error) return core::Fail(*first_error);
  return core::Ok();
}

core::Status ImagePuller::PullImageWithPolicy(const core::Context& ctx, const std::string& image) {
  std::string policy = EffectivePullPolicy(pull_policy_, image);
  if (policy == kPullAlways) {
    logging::Info(std::string("Pulling image ") + image);
    return DoPullImage(ctx, image);
  }
  if (policy == kPullIfNotPresent || policy == kPullNever) {
    auto inspected = docker_->ImageInspectWithRaw(ctx, image);
    if (inspected) {
      if (policy == kPullNever) {
        logging::Debug(std::string("Image ") + image + " found locally (pull policy: Never)");
      } else {
        logging::Debug(std::string("Image ") + image + " already present locally, skipping pull");
      }
      return core::Ok();
    }
    // Only a clear "not found" may lead to a pull. Another inspect failure says nothing about
    // whether the image is there, so it is returned.
    if (!IsNotFound(inspected.error())) {
      return core::Fail(
          core::Wrap(inspected.error(), std::string("failed to inspect image ") + image));
    }
    if (policy == kPullNever) {
      return core::Fail(std::string("image ") + image +
                        " not found locally and pull policy is Never");
    }
    logging::Info(std::string("Image ") + image + " not found locally, pulling");
    return DoPullImage(ctx, image);
  }
  // Only a configured value gets here, since the policies chosen per image are all handled above.
  // The comparison is case-sensitive: "always" is refused.
  return core::Fail(std::string("invalid image pull policy: ") + core::Quote(pull_policy_));
}

core::Status ImagePuller::DoPullImage(const core::Context& ctx, const std::string& image) {
  // The credentials are looked up under the pull's own deadline as well, so
  // a credential helper that hangs cannot hold the job past it.
  core::CancelableContext pull = pull_timeout_ > std::chrono::nanoseconds::zero()
                                     ? core::WithTimeout(ctx, pull_timeout_)
                                     : core::WithCancel(ctx);
  std::string auth = registry_auth_->GetRegistryAuth(pull.ctx, image);
  core::Status s = docker_->ImagePull(pull.ctx, image, ImagePullOptions{.registry_auth = auth});
  pull.cancel();
  if (!s) {
    // The text reads "image pull failed: app:1: cause" for an image "app:1", and the joined error
    // behind it carries both the general error and the specific one.
    std::string text = ErrImagePullFailed().Message() + ": " + image + ": " + s.error().Message();
    return core::Fail(core::Error::Wrapped(std::move(text),
                                           core::Error::Join({ErrImagePullFailed(), s.error()})));
  }
  logging::Info(std::string("Pulled image ") + image);
  return core::Ok();
}

}  // namespace runner::docker
