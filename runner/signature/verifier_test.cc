/*
 * Runs whole downloads through a Verifier against a local HTTP server that serves an executable
 * and its ".sigstore.json" bundle, then looks at what is left in the target directory. The fixture
 * supplies the server, two signing keys and a temporary directory; a test publishes content, calls
 * DownloadExecutable and checks the message, the file mode and the names present. Tests that must
 * look at the directory in the middle of a download run it on a second thread and hold the
 * server's reply until they have looked. The returned staging file removes itself when dropped, so
 * a successful result has to stay in scope while its file is examined.
 */
#include "runner/signature/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "runner/httpclient/curl_transport.h"
#include "runner/signature/release_settings.h"
#include "testsupport/eventually.h"
#include "testsupport/file_mode.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::signature {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::BundleForm;
using testsupport::HttpReply;
using testsupport::TestKey;

constexpr char kPath[] = "/pub/tool/1.0/linux/amd64/tool";
constexpr char kBody[] = "#!/bin/sh\necho tool\n";

class VerifierTest : public ::testing::Test {
 protected:
  std::string Url() const { return releases_.Url() + kPath; }

  // An empty `pem` stands for the fixture's own key, so a test of an unusable key has to pass some
  // text, as "not a key" does in KeyForms. Every call builds a fresh Verifier, which serves one
  // task at a time.
  Verifier Make(std::string pem = "", VerifierLimits limits = {}) {
    return Verifier(httpclient::DefaultTransport(), std::chrono::seconds(60),
                    pem.empty() ? key_->PublicPem() : pem, limits);
  }

  // The names left in a directory after a download.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }

  // Content signed with `key_` verifies under the default Make(); `other_key_` gives well-formed
  // signatures that must fail the comparison.
  const TestKey* key_ = &testsupport::SharedTestKey(0);
  const TestKey* other_key_ = &testsupport::SharedTestKey(1);
  testsupport::ReleaseServer releases_;
  testsupport::TempDir dir_;
};

TEST_F(VerifierTest, BothBundleFormsGiveAnExecutableFile) {
  for (BundleForm form : {BundleForm::kMessageSignature, BundleForm::kBase64Signature}) {
    releases_.PutSigned(kPath, kBody, *key_, form);
    // Each form gets its own directory, so the count of one name below covers this download alone.
    fs::path dir = dir_.path() / std::to_string(static_cast<int>(form));
    fs::create_directories(dir);
    auto path = Make().DownloadExecutable(core::Context::Background(), Url(), dir, "tool.update");
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(fs::path(path->path()).parent_path(), dir);
    EXPECT_THAT(fs::path(path->path()).filename().string(), StartsWith("tool.update."));
    EXPECT_EQ(dir_.Read(fs::relative(path->path(), dir_.path())), kBody);
    EXPECT_EQ(testsupport::FileMode(path->path()), 0755u);
    EXPECT_EQ(Names(dir).size(), 1u);
  }
  // Two forms with one request each for the executable and the bundle: nothing is fetched twice.
  EXPECT_EQ(releases_.Count(kPath), 2);
  EXPECT_EQ(releases_.Count(std::string(kPath) + ".sigstore.json"), 2);
}

// Holding back the bundle's reply freezes the download between naming the file and verifying it,
// the one stretch in which an unverified file can be seen by name.
TEST_F(VerifierTest, UnverifiedFileIsPrivateUntilItVerifies) {
  auto gate = std::make_shared<testsupport::Gate>();
  releases_.Put(kPath, kBody);
  releases_.Script(std::string(kPath) + ".sigstore.json",
                   {.body = testsupport::SignedBundle(*key_, kBody, BundleForm::kMessageSignature),
                    .hold = gate});
  // The download thread fills this in, so it may be read only after join().
  std::optional<core::Result<core::StagingFile>> path;
  std::thread download([&] {
    path.emplace(Make().DownloadExecutable(core::Context::Background(), Url(), dir_.str(), "t"));
  });
  // The bundle is requested only after the executable is complete and linked, so once a request
  // waits at the gate the file already has its name.
  ASSERT_TRUE(gate->WaitForWaiting(1));
  auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(testsupport::FileMode(dir_.path() / names[0]), 0600u);
  gate->Release();
  download.join();
  ASSERT_TRUE(*path) << (*path).error().Message();
  // The name is the one seen before verification: the mode changes in place, and no second file is
  // made.
  EXPECT_EQ(fs::path((*path)->path()).filename(), names[0]);
  EXPECT_EQ(testsupport::FileMode((*path)->path()), 0755u);
}

// The file has no name while it is fetched (a download cut off by a kill
// leaves nothing); before a download, what downloads of killed processes
// left under the pattern goes, and nothing else does.
TEST_F(VerifierTest, DownloadHasNoNameWhileFetchedAndClearsWhatKilledOnesLeft) {
  // The link's target lies outside the download directory, so its content shows whether the
  // clean-up reached through the link.
  testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.Write("target", "keep");
  dir_.Write("t.left1", "half");
  dir_.Write("t.left2", "");
  // The link matches the prefix "t." like the two stale files, yet it is expected to stay; "tool"
  // stays because it lacks the dot.
  fs::create_symlink(target, dir_.path() / "t.link");
  dir_.Write("tool", "installed");
  releases_.Put(std::string(kPath) + ".sigstore.json",
                testsupport::SignedBundle(*key_, kBody, BundleForm::kMessageSignature));
  // `half_sent` tells the test that the first bytes are out, and `go_on` lets the handler send the
  // rest. A promise can be set only once, so this handler can serve a single request.
  std::promise<void> half_sent, go_on;
  std::shared_future<void> resume = go_on.get_future().share();
  releases_.server().HandleStream(
      "GET", kPath, [&](const testsupport::HttpRequest&, testsupport::HttpStream& out) {
        const std::string body = kBody;
        out.Write(body.substr(0, 4));
        half_sent.set_value();
        resume.wait();
        out.Write(body.substr(4));
      });
  std::optional<core::Result<core::StagingFile>> file;
  std::thread download([&] {
    file.emplace(Make().DownloadExecutable(core::Context::Background(), Url(), dir_.str(), "t"));
  });
  half_sent.get_future().wait();
  // The stale files went before the request; the body's first bytes go
  // into a file without a name.
  std::vector<std::string> names = Names(dir_.path());
  std::sort(names.begin(), names.end());
  // Directory order is not fixed, hence the sort. A "t." name with a random ending would appear
  // here on a file system that cannot hold a file without a name.
  EXPECT_EQ(names, (std::vector<std::string>{"t.link", "tool"}));
  go_on.set_value();
  download.join();
  ASSERT_TRUE(*file) << (*file).error().Message();
  EXPECT_EQ(dir_.Read(fs::path((*file)->path()).filename()), kBody);
  // The link, the installed tool and the newly verified file.
  EXPECT_EQ(Names(dir_.path()).size(), 3u);
  EXPECT_EQ(elsewhere.Read("target"), "keep");
}

// The first non-empty member decides alone: in the second row the good "base64Signature" does not
// rescue a bad nested signature. Only an empty nested one lets the other be used.
TEST_F(VerifierTest, SignatureMemberPrecedence) {
  std::string good = testsupport::EncodeBase64(key_->Sign(kBody));
  std::string bad = testsupport::EncodeBase64(other_key_->Sign(kBody));
  struct Case {
    std::string bundle;
    bool ok;
  } cases[] = {
      {R"({"messageSignature":{"signature":")" + good + R"("},"base64Signature":")" + bad + "\"}",
       true},
      {R"({"messageSignature":{"signature":")" + bad + R"("},"base64Signature":")" + good + "\"}",
       false},
      {R"({"messageSignature":{"signature":""},"base64Signature":")" + good + "\"}", true},
  };
  releases_.Put(kPath, kBody);
  for (const Case& c : cases) {
    releases_.Put(std::string(kPath) + ".sigstore.json", c.bundle);
    // The result is dropped at the end of each round, which removes the file before the next
    // bundle is tried.
    auto path = Make().DownloadExecutable(core::Context::Background(), Url(), dir_.str(), "t");
    EXPECT_EQ(path.has_value(), c.ok) << c.bundle;
  }
}

// The key is parsed only after the bundle has been fetched and the file hashed. Even rows with an
// unusable key therefore need a served bundle, and their errors carry the "signature verification
// failed: " prefix.
TEST_F(VerifierTest, KeyForms) {
  releases_.PutSigned(kPath, kBody, *key_);
  struct Case {
    std::string name;
    std::string pem;
    std::string error;  // "" when the key verifies
  } cases[] = {
      {"another label, same PKIX key", key_->PublicPem("RSA PUBLIC KEY"), ""},
      {"text before the block", "release key:\n" + key_->PublicPem(), ""},
      {"first block wins", key_->PublicPem() + other_key_->PublicPem(), ""},
      {"another RSA key", other_key_->PublicPem(),
       "signature verification failed: rsa: verification error"},
      {"EC key", TestKey::Ec().PublicPem(), "signature verification failed: public key is not RSA"},
      {"no PEM", "not a key", "signature verification failed: failed to decode PEM block"},
      {"not PKIX", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "signature verification failed: failed to parse public key: "},
  };
  for (const Case& c : cases) {
    fs::path dir = dir_.path() / c.name;
    fs::create_directories(dir);
    auto path = Make(c.pem).DownloadExecutable(core::Context::Background(), Url(), dir, "t");
    if (c.error.empty()) {
      EXPECT_TRUE(path) << c.name << ": " << path.error().Message();
    } else {
      ASSERT_FALSE(path) << c.name;
      EXPECT_THAT(path.error().Message(), StartsWith(c.error)) << c.name;
      EXPECT_TRUE(Names(dir).empty()) << c.name << ": a file was left";
    }
  }
}

// Each row breaks one stage, and the start of the message shows which. A cut connection reports a
// failed write because the body had begun and a file existed; a dropped one reports a failed
// download because no body had arrived.
TEST_F(VerifierTest, FailuresLeaveNoFile) {
  const std::string sig_path = std::string(kPath) + ".sigstore.json";
  const std::string good_bundle =
      testsupport::SignedBundle(*key_, kBody, BundleForm::kMessageSignature);
  struct Case {
    std::string name;
    std::function<void(testsupport::ReleaseServer&)> setup;
    std::string error;  // the start of the message
  } cases[] = {
      {"executable 404", [&](auto& r) { r.Script(kPath, {.status = 404, .body = "not found"}); },
       "failed to download " + Url() + ": HTTP 404"},
      {"executable 500", [&](auto& r) { r.Script(kPath, {.status = 500}); },
       "failed to download " + Url() + ": HTTP 500"},
      {"bundle 404",
       [&](auto& r) {
         r.Put(kPath, kBody);
         r.Script(sig_path, {.status = 404});
       },
       "signature verification failed: failed to download signature from " + Url() +
           ".sigstore.json: HTTP 404"},
      {"bundle not Base64",
       [&](auto& r) {
         r.Put(kPath, kBody);
         // The asterisk follows n, o and t, so counted from zero it is byte 3, the position the
         // message must name.
         r.Put(sig_path, testsupport::SigstoreBundle("not*base64", BundleForm::kMessageSignature));
       },
       "signature verification failed: failed to decode signature: illegal base64 data at input "
       "byte 3"},
      {"bundle by another key", [&](auto& r) { r.PutSigned(kPath, kBody, *other_key_); },
       "signature verification failed: rsa: verification error"},
      {"bundle without a signature",
       [&](auto& r) {
         r.Put(kPath, kBody);
         r.Put(sig_path, R"({"mediaType":"x"})");
       },
       "signature verification failed: sigstore bundle missing signature fields "
       "(messageSignature.signature or base64Signature)"},
      {"bundle not JSON",
       [&](auto& r) {
         r.Put(kPath, kBody);
         r.Put(sig_path, "<html>");
       },
       "signature verification failed: failed to parse sigstore bundle: "},
      {"executable changed after signing",
       [&](auto& r) {
         r.Put(sig_path, good_bundle);
         // The bundle signs the shorter body, so the digest of the longer file cannot match it.
         r.Put(kPath, std::string(kBody) + "rm -rf /\n");
       },
       "signature verification failed: rsa: verification error"},
      {"connection cut mid-body",
       [&](auto& r) { r.Script(kPath, {.body = std::string(100000, 'x'), .truncate_at = 5000}); },
       "failed to write binary: "},
      {"connection dropped", [&](auto& r) { r.Script(kPath, {.drop = true}); },
       "failed to download binary: "},
  };
  for (const Case& c : cases) {
    // A server of its own for each row keeps one row's scripted replies from reaching the next.
    testsupport::ReleaseServer releases;
    c.setup(releases);
    std::string url = releases.Url() + kPath;
    std::string error = c.error;
    // The expected messages were built with the fixture server's address, while this row downloads
    // from another server, so the address is swapped before comparing.
    if (auto at = error.find(Url()); at != std::string::npos) error.replace(at, Url().size(), url);
    fs::path dir = dir_.path() / c.name;
    fs::create_directories(dir);
    auto path = Make().DownloadExecutable(core::Context::Background(), url, dir, "t");
    ASSERT_FALSE(path) << c.name;
    EXPECT_THAT(path.error().Message(), StartsWith(error)) << c.name;
    EXPECT_TRUE(Names(dir).empty()) << c.name << ": a file was left";
  }
}

TEST_F(VerifierTest, RequestAndFileErrors) {
  releases_.PutSigned(kPath, kBody, *key_);
  // The failed clean-up of the missing directory is ignored; the error comes from creating the
  // file when the first piece of the body arrives.
  auto missing_dir =
      Make().DownloadExecutable(core::Context::Background(), Url(), dir_.str() + "/missing", "t");
  ASSERT_FALSE(missing_dir);
  EXPECT_THAT(missing_dir.error().Message(), StartsWith("failed to create temp file: "));

  // Cancelled before the request, the download never gets as far as creating a file. The wrapped
  // error must still answer to core::Canceled(), so that callers can tell a cancellation from a
  // network failure.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto cancelled = Make().DownloadExecutable(ctx, Url(), dir_.str(), "t");
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().Message(), StartsWith("failed to download binary: "));
  EXPECT_TRUE(cancelled.error().Is(core::Canceled()));
  EXPECT_TRUE(Names(dir_.path()).empty());
}

// Both limits are inclusive: 4096 bytes pass and 4097 fail. The two sizes vary separately, so each
// refusal can be put down to one limit.
TEST_F(VerifierTest, SizeLimits) {
  VerifierLimits limits{.max_executable = 4096, .max_bundle = 1024};
  const std::string sig_path = std::string(kPath) + ".sigstore.json";
  struct Case {
    std::string name;
    size_t executable_size;
    size_t bundle_size;  // padded with blanks after the JSON document
    std::string error;   // "" when accepted
  } cases[] = {
      {"both at their limits", 4096, 1024, ""},
      {"executable one byte over", 4097, 1024, "binary exceeds maximum size (4096 bytes)"},
      {"bundle one byte over", 4096, 1025,
       "signature verification failed: sigstore bundle exceeds maximum size (1024 bytes)"},
      {"empty executable", 0, 1024, ""},
  };
  for (const Case& c : cases) {
    // With size 0 there may be no body piece to trigger creation of the file; DownloadExecutable
    // then creates it after the exchange, and the signature over empty content must still verify.
    std::string body(c.executable_size, 'e');
    std::string bundle = testsupport::SignedBundle(*key_, body, BundleForm::kBase64Signature);
    // resize() would cut a longer bundle short and spoil its JSON, so the document must fit before
    // it is padded.
    ASSERT_LE(bundle.size(), c.bundle_size);
    // Blanks after a JSON document are still valid JSON, so only the size of the bundle changes.
    bundle.resize(c.bundle_size, ' ');
    releases_.Put(kPath, body);
    releases_.Put(sig_path, bundle);
    fs::path dir = dir_.path() / c.name;
    fs::create_directories(dir);
    auto path = Make("", limits).DownloadExecutable(core::Context::Background(), Url(), dir, "t");
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.name << ": " << path.error().Message();
      EXPECT_EQ(fs::file_size(path->path()), c.executable_size);
    } else {
      ASSERT_FALSE(path) << c.name;
      EXPECT_EQ(path.error().Message(), c.error) << c.name;
      EXPECT_TRUE(Names(dir).empty()) << c.name << ": a file was left";
    }
  }
}

TEST_F(VerifierTest, OversizedExecutableIsNotReadToTheEnd) {
  // 256 MiB generated on the fly against a 1 MiB limit: the download stops
  // one byte past the limit and hangs up instead of taking the whole body.
  releases_.PutGenerated(kPath, uint64_t{256} << 20);
  // 1 << 20 is the 1048576 of the message below; the bundle limit keeps its default.
  VerifierLimits limits{.max_executable = 1 << 20};
  auto path =
      Make("", limits).DownloadExecutable(core::Context::Background(), Url(), dir_.str(), "t");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "binary exceeds maximum size (1048576 bytes)");
  EXPECT_TRUE(Names(dir_.path()).empty());
  // The size failure comes before verification, so the bundle is never requested.
  EXPECT_EQ(releases_.Count(std::string(kPath) + ".sigstore.json"), 0);
  // The server may notice the closed connection only after the client has returned, so the count
  // is polled before it is compared.
  testsupport::Eventually([&] { return releases_.server().ClientDisconnects() > 0; });
  EXPECT_EQ(releases_.server().ClientDisconnects(), 1);
}

TEST(BuiltInKeysTest, AreDistinctRsa4096Keys) {
  ASSERT_NE(kUpdatePublicKeyPem, kRuntimeToolPublicKeyPem);
  for (std::string_view pem : {kUpdatePublicKeyPem, kRuntimeToolPublicKeyPem}) {
    // A 4096-bit RSA key with the usual exponent takes 550 bytes in PKIX form, which is 736 Base64
    // characters on 12 lines. With 12 line breaks and 52 characters for the two marker lines that
    // makes 800, so a build given a key of another length fails here.
    EXPECT_EQ(pem.size(), 800u);
    EXPECT_THAT(std::string(pem), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
    // Parsed as RSA: a foreign signature fails only at the comparison.
    testsupport::ReleaseServer releases;
    // A new key signs the body, so the signature is well formed but cannot match either built-in
    // key.
    TestKey key = TestKey::Rsa();
    releases.PutSigned(kPath, kBody, key);
    testsupport::TempDir dir;
    Verifier verifier(httpclient::DefaultTransport(), std::chrono::seconds(60), std::string(pem));
    auto path = verifier.DownloadExecutable(core::Context::Background(), releases.Url() + kPath,
                                            dir.str(), "t");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), "signature verification failed: rsa: verification error");
  }
  EXPECT_THAT(std::string(kReleaseServer), StartsWith("https://"));
}

}  // namespace
}  // namespace runner::signature
