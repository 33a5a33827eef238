/*
 * Turns a seed, a call's key and that key's running count into a repeatable choice of fault, and
 * alters finished replies to match. Draw updates the per-key counts and the fault tally under one
 * mutex; ApplyAfterEffect reads only the constant plan and takes no lock.
 */
#include "testsupport/faults.h"

namespace testsupport {

namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

}  // namespace

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kServerError:
      return "server error";
    case Fault::kResetBefore:
      return "reset before the effect";
    case Fault::kResetAfter:
      return "reset after the effect";
    case Fault::kCutReply:
      return "cut reply";
    case Fault::kSlowReply:
      return "slow reply";
    case Fault::kRefusedUrl:
      return "refused URL";
  }
  return "?";
}

Fault FaultInjector::Draw(std::string_view key, std::span<const Fault> kinds) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  // The map looks keys up as string_view, so a string is built only for a key's first call.
  if (it == seen_.end()) it = seen_.emplace(std::string(key), 0).first;
  const uint64_t n = it->second++;
  const uint64_t r = Mix(plan_.seed ^ Mix(Fnv1a(key) ^ Mix(n)));
  // The high half decides whether, the low half which.
  const double fraction = static_cast<double>(r >> 11) * 0x1p-53;
  // The key's count has already gone up, so a call without a fault still moves the next draw on.
  // At rate 0.1 a fraction of 0.05 gets a fault and 0.1 does not.
  if (kinds.empty() || fraction >= plan_.rate) return Fault::kNone;
  const Fault fault = kinds[static_cast<size_t>(r & 0xffff) % kinds.size()];
  ++counts_[fault];
  return fault;
}

void FaultInjector::ApplyAfterEffect(Fault fault, HttpReply& reply) const {
  switch (fault) {
    case Fault::kResetAfter:
      reply.drop = true;
      break;
    case Fault::kCutReply:
      // A reply without a body has nothing to cut: it is lost whole.
      if (reply.body.size() < 2) {
        reply.drop = true;
      } else {
        // A 5-byte body is cut after 2 bytes.
        reply.truncate_at = reply.body.size() / 2;
      }
      break;
    case Fault::kSlowReply:
      reply.delay = plan_.slow;
      break;
    default:
      break;
  }
}

std::map<Fault, int> FaultInjector::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace testsupport
