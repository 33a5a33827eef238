// The protobuf library's own log lines reach the process logger, and nothing
// of the library's reaches standard error.
#include "runner/logging/protobuf_log.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "testsupport/log_capture.h"
#include "testsupport/stderr_capture.h"

namespace {

TEST(ProtobufLog, LibraryLinesGoToTheProcessLogger) {
  runner::logging::RouteProtobufLogs();
  runner::logging::RouteProtobufLogs();  // a second call changes nothing
  testsupport::LogCapture logs;
  testsupport::StderrCapture err;
  google::protobuf::StringValue text;
  text.set_value("bad\xff text");
  // Binary encoding of a text field with bad bytes makes the library log an error.
  std::string wire;
  ASSERT_TRUE(text.SerializeToString(&wire));
  EXPECT_EQ(err.Text(), "");
  ASSERT_EQ(logs.Count("google.protobuf.StringValue.value"), 1) << logs.Text();
  const std::string line = logs.Lines().at(0);
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("component=protobuf"), std::string::npos) << line;
  EXPECT_NE(line.find("source="), std::string::npos) << line;
}

}  // namespace
