// The protobuf library's own log lines reach the process logger, and nothing
// of the library's reaches standard error.
#include "schema/jsoncodec/protobuf_log.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/jsoncodec/jsoncodec.h"
#include "testsupport/log_capture.h"
#include "testsupport/stderr_capture.h"
#include "varn/varn_service.pb.h"

namespace {

using testsupport::StderrCapture;

std::string InvalidText() { return "bad\xff text"; }

TEST(ProtobufLog, LibraryLinesGoToTheProcessLogger) {
  schema::jsoncodec::RouteProtobufLogs();
  schema::jsoncodec::RouteProtobufLogs();  // a second call changes nothing
  testsupport::LogCapture logs;
  StderrCapture err;
  api::varn::VarnRunnerCompleteJobRequest report;
  report.set_message(InvalidText());
  // Binary encoding of a text field with bad bytes makes the library log an error.
  std::string wire;
  ASSERT_TRUE(report.SerializeToString(&wire));
  EXPECT_EQ(err.Text(), "");
  ASSERT_EQ(logs.Count("api.varn.VarnRunnerCompleteJobRequest.message"), 1) << logs.Text();
  const std::string line = logs.Lines().at(0);
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("component=protobuf"), std::string::npos) << line;
  EXPECT_NE(line.find("source="), std::string::npos) << line;
}

// The codec refuses the message before the library can drop bytes from it or
// print its own complaint.
TEST(ProtobufLog, RefusedMessageLeavesNoLibraryComplaint) {
  testsupport::LogCapture logs;
  StderrCapture err;
  api::varn::VarnRunnerCompleteJobRequest report;
  report.set_message(InvalidText());
  auto json = schema::jsoncodec::ToJson(report);
  ASSERT_FALSE(json);
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(logs.Count("protobuf"), 0) << logs.Text();
}

}  // namespace
