// Fans one output stream out to several writers, in order.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "runner/output/writer.h"

namespace runner::output {

class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers);

  // Writes `p` to each writer in turn. The first writer that fails ends the
  // fan-out: the writers after it get nothing, and its count and error are
  // the result. Otherwise the whole of `p` counts as written.
  WriteResult Write(std::string_view p) override;
  // Flushes each writer in turn.
  void Flush() override;
  void AddWriter(std::shared_ptr<Writer> writer);

 private:
  core::Mutex mu_;  // also keeps writes and flushes whole
  std::vector<std::shared_ptr<Writer>> writers_ GUARDED_BY(mu_);
};

}  // namespace runner::output
