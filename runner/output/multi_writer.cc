/*
 * Each call holds one lock for its whole pass over the list, so a slow writer delays every other
 * caller.
 */
#include "runner/output/multi_writer.h"

#include <utility>

namespace runner::output {

MultiWriter::MultiWriter(std::vector<std::shared_ptr<Writer>> writers)
    : writers_(std::move(writers)) {}

WriteResult MultiWriter::Write(std::string_view p) {
  core::MutexLock lock(mu_);
  for (const std::shared_ptr<Writer>& w : writers_) {
    WriteResult r = w->Write(p);
    // Writers earlier in the list already took p, so repeating the call would write it to them
    // twice.
    if (!r.ok()) return r;
  }
  return {p.size(), std::nullopt};
}

void MultiWriter::Flush() {
  core::MutexLock lock(mu_);
  for (const std::shared_ptr<Writer>& w : writers_) w->Flush();
}

void MultiWriter::AddWriter(std::shared_ptr<Writer> writer) {
  core::MutexLock lock(mu_);
  writers_.push_back(std::move(writer));
}

}  // namespace runner::output
