// Faults that the doubles (job service, object store) inject into the calls
// they answer, drawn from a seed: a server error or a reset before the call
// takes effect, a reset or a reply cut off in transit after it took effect,
// a reply slower than the client waits, a refused upload URL. Each call is
// known by a key of what it is about and by how many calls with that key
// came before it, so a seed gives the same call the same fault whatever
// order the calls of a run arrive in.
//
//   testsupport::FaultPlan plan{.seed = 7, .rate = 0.1};
//   service.InjectFaults(plan);   // and store.InjectFaults(plan)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "testsupport/http_server.h"

namespace testsupport {

enum class Fault {
  kNone,
  kServerError,  // a 5xx answer; the call takes no effect
  kResetBefore,  // the connection closes; the call takes no effect
  kResetAfter,   // the call takes effect, then the connection closes
  kCutReply,     // the call takes effect, its reply is cut off in transit
  kSlowReply,    // the call takes effect, its reply comes after FaultPlan::slow
  kRefusedUrl,   // an upload URL refused for good (403, as an expired one)
};

std::string_view FaultName(Fault fault);

struct FaultPlan {
  uint64_t seed = 0;
  // The share of calls that get a fault.
  double rate = 0;
  // How long a slow reply waits: past the client's time-out.
  std::chrono::milliseconds slow{1000};
};

class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan) : plan_(plan) {}

  // The fault of the next call with `key`: none, or one of `kinds`.
  Fault Draw(std::string_view key, std::span<const Fault> kinds);
  // Makes `reply`, the answer of a call that took effect, what `fault`
  // (one of those after the effect) turns it into.
  void ApplyAfterEffect(Fault fault, HttpReply& reply) const;
  // How many calls got each fault so far.
  std::map<Fault, int> Counts() const;
  const FaultPlan& plan() const { return plan_; }

 private:
  const FaultPlan plan_;
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> seen_;
  std::map<Fault, int> counts_;
};

}  // namespace testsupport
