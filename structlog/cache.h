// The event cache: the most recent events of the process-wide logger, kept
// so that they can be read back.
//
// It holds references to the very records that went to the sinks, oldest
// first, and trims itself to the integer setting log.cache_lines (read at
// every append) each time an event is added: a lowered bound takes effect at
// the next append, 0 keeps nothing. A missing setting counts as 1000, a
// negative one as 0.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "structlog/settings.h"
#include "structlog/sink.h"

namespace structlog {

inline constexpr int64_t kDefaultCacheLines = 1000;

class LoggerCache final : public Sink {
 public:
  // Reads its bound from `settings`, which must outlive the cache.
  explicit LoggerCache(const SettingsRegistry& settings = ProcessSettings());

  void Append(const EventPtr& event);

  // A Sink that keeps what it is given; closing it does nothing.
  void Log(const EventPtr& event) override { Append(event); }
  core::Status Close() override { return core::Ok(); }
  std::string Name() const override { return "cache"; }

  // The oldest and the newest event; null when the cache is empty.
  EventPtr First() const;
  EventPtr Last() const;
  // Every cached event, oldest first.
  std::vector<EventPtr> Events() const;

 private:
  size_t Bound() const;

  const SettingsRegistry& settings_;
  mutable core::Mutex mtx_;
  std::list<EventPtr> events_ GUARDED_BY(mtx_);
};

}  // namespace structlog
