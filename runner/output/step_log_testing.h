// What a step log goes to in the output tests: the runner's own log, a
// directory for the spill file, and the object store the chunks are put in,
// with the fake client that hands out the store's URLs.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/fake_log_upload_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"
#include "testsupport/temp_dir.h"

namespace runner::output::testing {

using Line = std::pair<std::string, std::string>;  // stream, text

struct StepLogTarget {
  testsupport::LogCapture logs{logging::Level::kDebug};
  testsupport::TempDir tmp;
  testsupport::ObjectStore store;
  std::shared_ptr<testsupport::FakeLogUploadClient> client =
      std::make_shared<testsupport::FakeLogUploadClient>(store.Url());

  // The step log's lines as the store holds them, in upload order.
  std::vector<Line> Uploaded() const {
    std::vector<Line> lines;
    for (const testsupport::LogLine& l : store.Lines()) lines.emplace_back(l.stream, l.log);
    return lines;
  }
};

}  // namespace runner::output::testing
