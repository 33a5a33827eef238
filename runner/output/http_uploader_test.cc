/*
 * Runs DefaultHttpUploader against a local object store and checks both what arrives there and
 * what the caller gets back. Each test scripts a reply, uploads a few bytes to a URL with a query,
 * then reads the stored upload or the error. The error tests check that the message keeps its
 * cause or status while no part of the URL shows, also after SanitizeUrlError and further
 * wrapping.
 */
#include "runner/output/http_uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/object_store.h"

namespace runner::output {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kSecret[] = "X-Amz-Signature=0123456789abcdef";

// GoogleTest builds a new fixture for each test, so a scripted reply or a stopped store does not
// reach the next one.
class HttpUploaderTest : public ::testing::Test {
 protected:
  std::string UrlOf(std::string_view path) const {
    // "/k" becomes the store's URL followed by "/k?X-Amz-Expires=900&" and kSecret, which gives
    // redaction both a front part and a query to find.
    return store_.Url() + std::string(path) + "?X-Amz-Expires=900&" + kSecret;
  }
  testsupport::ObjectStore store_;
  DefaultHttpUploader uploader_;
};

TEST_F(HttpUploaderTest, PutsTheBodyWithGzipHeaders) {
  core::Status st = uploader_.Upload(core::Context::Background(), UrlOf("/bucket/a/1.gz"), "abc");
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<testsupport::StoredUpload> uploads = store_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/bucket/a/1.gz");
  EXPECT_THAT(uploads[0].query, HasSubstr(kSecret));
  EXPECT_EQ(uploads[0].body, "abc");
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/gzip");
  EXPECT_EQ(uploads[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(uploads[0].Header("Content-Length"), "3");
}

TEST_F(HttpUploaderTest, OnlyStatus200And204Succeed) {
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  // 201 shows that a 2xx status alone is not enough, and 500 has an empty reply, so its message
  // ends right after the colon and space.
  std::vector<Case> cases = {
      {200, ""},
      {204, ""},
      {201, "upload failed with status 201: created?"},
      {403, "upload failed with status 403: <Error><Code>AccessDenied</Code></Error>"},
      {500, "upload failed with status 500: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string body = c.status == 201   ? "created?"
                       : c.status == 403 ? "<Error><Code>AccessDenied</Code></Error>"
                                         : "";
    store_.Reply({.status = c.status, .body = c.status == 204 ? "" : body});
    core::Status st = uploader_.Upload(core::Context::Background(), UrlOf("/k"), "x");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // The status stays readable through wrapping: the writer decides on it.
      EXPECT_EQ(UploadStatus(core::Wrap(st.error(), "failed to upload to S3")), c.status);
    }
  }
  // The text alone does not count: UploadStatus looks for the StatusDetail attached by Upload,
  // which an error made from a string lacks.
  EXPECT_EQ(UploadStatus(core::Error::New("upload failed with status 403: x")), std::nullopt);
}

TEST_F(HttpUploaderTest, ErrorReplyIsCappedAndRedacted) {
  std::string url = UrlOf("/k");
  // An error document that echoes the request, then goes on and on.
  store_.Reply({.status = 400, .body = "bad request " + url + std::string(10000, 'z')});
  // The uploader keeps 1024 bytes plus the URL's length: 12 of "bad request ", the URL and 1012
  // z's. Redaction shrinks the URL to 10 bytes, leaving 1034, which is then cut to 1024.
  core::Status st = uploader_.Upload(core::Context::Background(), url, "x");
  ASSERT_FALSE(st);
  const std::string& text = st.error().Message();
  EXPECT_THAT(text, StartsWith("upload failed with status 400: bad request [redacted]zzz"));
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  // The 3 is the "..." added after the cut, outside the kMaxErrorBody limit.
  EXPECT_LE(text.size(), std::string("upload failed with status 400: ").size() +
                             DefaultHttpUploader::kMaxErrorBody + 3);
  EXPECT_THAT(text, ::testing::EndsWith("..."));
}

TEST_F(HttpUploaderTest, TransportErrorsNeverNameTheUrl) {
  struct Case {
    std::string name;
    testsupport::HttpReply reply;
    bool stop;
  };
  std::vector<Case> cases = {
      {"dropped connection", {.drop = true}, false},
      {"no listener", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Reply(c.reply);
    // The stopping case has to stay last, because the loop shares one store and does not start it
    // again.
    if (c.stop) store_.Stop();
    std::string url = UrlOf("/bucket/secret-key-path");
    core::Status st = uploader_.Upload(core::Context::Background(), url, "x");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith("upload failed: Put [redacted]: "));
    core::Error clean = SanitizeUrlError(st.error());
    EXPECT_THAT(clean.Message(), StartsWith("Put [redacted]: "));
    EXPECT_GT(clean.Message().size(), std::string("Put [redacted]: ").size());
    // Path and query are looked for separately, since a transport error could quote just one of
    // them; Redact replaces the whole URL, the query and the part before it in turn.
    for (const std::string& text : {st.error().Message(), clean.Message()}) {
      EXPECT_THAT(text, Not(HasSubstr(kSecret)));
      EXPECT_THAT(text, Not(HasSubstr("secret-key-path")));
      EXPECT_THAT(text, Not(HasSubstr("X-Amz")));
    }
    // The sanitized error still wraps the same cause, so its layer survives
    // any further wrapping.
    EXPECT_EQ(SanitizeUrlError(core::Wrap(st.error(), "failed to upload to S3")).Message(),
              clean.Message());
  }
}

TEST_F(HttpUploaderTest, AttemptTimeOutStaysRecognisable) {
  store_.Reply({.delay = 60s});
  // 300 ms runs out before the 60 s reply and before the uploader's own 30 s limit, so the
  // context's deadline is what ends the request.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  core::Status st = uploader_.Upload(ctx, UrlOf("/k"), "x");
  cancel();
  ASSERT_FALSE(st);
  core::Error clean = SanitizeUrlError(st.error());
  // Holds because SanitizeUrlError wraps the stored cause instead of copying only its text.
  EXPECT_TRUE(clean.Is(core::DeadlineExceeded())) << clean.Message();
  EXPECT_THAT(clean.Message(), StartsWith("Put [redacted]: "));
}

TEST(SanitizeUrlErrorTest, OtherErrorsComeBackUnchanged) {
  core::Error plain = core::Error::New("upload failed with status 500: x");
  EXPECT_TRUE(SanitizeUrlError(plain) == plain);
}

}  // namespace
}  // namespace runner::output
