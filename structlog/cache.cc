/*
 * Keeps shared events in a list: an append adds at the back and drops from the front until the
 * bound holds, under the mutex that the readers also take.
 */
#include "structlog/cache.h"

namespace structlog {

LoggerCache::LoggerCache(const SettingsRegistry& settings) : settings_(settings) {}

size_t LoggerCache::Bound() const {
  auto lines = settings_.Int("log.cache_lines");
  if (!lines) return static_cast<size_t>(kDefaultCacheLines);
  // Without the clamp, -5 would become a huge size_t and nothing would be trimmed.
  return *lines < 0 ? 0 : static_cast<size_t>(*lines);
}

void LoggerCache::Append(const EventPtr& event) {
  // Read before locking, so no settings lookup runs while mtx_ is held.
  const size_t bound = Bound();
  core::MutexLock lock(mtx_);
  events_.push_back(event);
  while (events_.size() > bound) events_.pop_front();
}

EventPtr LoggerCache::First() const {
  core::MutexLock lock(mtx_);
  return events_.empty() ? nullptr : events_.front();
}

EventPtr LoggerCache::Last() const {
  core::MutexLock lock(mtx_);
  return events_.empty() ? nullptr : events_.back();
}

std::vector<EventPtr> LoggerCache::Events() const {
  core::MutexLock lock(mtx_);
  return {events_.begin(), events_.end()};
}

}  // namespace structlog
