// Proxies and trusted authorities from the environment: requests through the
// recording proxy double and to the loopback TLS double over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "runner/httpclient/curl_transport.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_proxy.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tls_server.h"

namespace runner::httpclient {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A name for the loopback doubles that no resolver knows: a request to it
// arrives only through the proxy, which sends every name to loopback.
constexpr std::string_view kHost = "jobs.example.invalid";

std::string Replace(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

NetworkSettings FromMap(const std::map<std::string, std::string>& env) {
  return NetworkSettings::FromEnvironment([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

core::Result<Response> Get(CurlTransport& transport, const std::string& url) {
  Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  return transport.RoundTrip(core::Context::Background(), request);
}

std::vector<std::string> Lines(const testsupport::RecordingProxy& proxy) {
  std::vector<std::string> lines;
  for (const auto& r : proxy.Requests()) lines.push_back(r.method + " " + r.target);
  return lines;
}

// The doubles every case may reach: a plain HTTP service, a TLS service with
// a certificate for kHost from a test authority, and the proxy in front.
class NetworkFixture {
 public:
  NetworkFixture() {
    http_.Reply("GET", "/v1/ping", {.status = 200, .body = "pong"});
    files_.Write("ca.pem", authority_.CertificatePem());
    files_.Write("ca/" + authority_.HashedName(), authority_.CertificatePem());
    files_.Write("empty.pem", "");
  }

  // The placeholders of a case: {proxy}, {dead} (a proxy nobody listens
  // on), {ca_file}, {ca_dir}, {empty_file}, {missing} (a path where nothing
  // is), {http} and {https} (the services under kHost), {http_port},
  // {https_port}.
  std::map<std::string, std::string> Values() const {
    return {{"{proxy}", proxy_.Url()},
            {"{dead}", "http://127.0.0.1:1"},
            {"{ca_file}", files_.str() + "/ca.pem"},
            {"{ca_dir}", files_.str() + "/ca"},
            {"{empty_file}", files_.str() + "/empty.pem"},
            {"{missing}", files_.str() + "/missing"},
            {"{http}", "http://" + std::string(kHost) + ":" + std::to_string(http_.Port())},
            {"{https}", tls_.Url(kHost)},
            {"{http_port}", std::to_string(http_.Port())},
            {"{https_port}", std::to_string(tls_.Port())}};
  }

  testsupport::HttpServer http_;
  testsupport::TestAuthority authority_{"Tollmarsh Test Authority"};
  testsupport::TestAuthority::Server issued_ = authority_.Issue(kHost);
  testsupport::TlsServer tls_{issued_.certificate_pem, issued_.key_pem};
  testsupport::RecordingProxy proxy_;
  testsupport::TempDir files_;
};

struct ProxyCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string url;
  // What the proxy saw ("" when the request went direct).
  std::string through;
};

class ProxyTable : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyTable, ProxyChosenFromTheEnvironment) {
  const ProxyCase& c = GetParam();
  NetworkFixture doubles;
  const auto values = doubles.Values();
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = Replace(value, values);
  CurlTransport transport(FromMap(env));

  const std::string url = Replace(c.url, values) + "/v1/ping";
  auto reply = Get(transport, url);
  if (!c.through.empty()) {
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(Lines(doubles.proxy_), ElementsAre(Replace(c.through, values)));
    return;
  }
  EXPECT_THAT(Lines(doubles.proxy_), IsEmpty());
  if (url.find(kHost) == std::string::npos) {
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 200);
  } else {
    // Direct, and the name resolves nowhere.
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Message(),
                HasSubstr("Could not resolve host: " + std::string(kHost)));
  }
}

const std::string kHttpThrough = "GET {http}/v1/ping";
const std::string kHttpsThrough = "CONNECT " + std::string(kHost) + ":{https_port}";

INSTANTIATE_TEST_SUITE_P(
    Network, ProxyTable,
    testing::Values(
        ProxyCase{"LowerCaseHttpProxy", {{"http_proxy", "{proxy}"}}, "{http}", kHttpThrough},
        ProxyCase{"UpperCaseHttpProxy", {{"HTTP_PROXY", "{proxy}"}}, "{http}", kHttpThrough},
        ProxyCase{"LowerCaseWinsOverUpperCase",
                  {{"http_proxy", "{proxy}"}, {"HTTP_PROXY", "{dead}"}},
                  "{http}",
                  kHttpThrough},
        ProxyCase{"EmptyLowerCaseCountsAsUnset",
                  {{"http_proxy", ""}, {"HTTP_PROXY", "{proxy}"}},
                  "{http}",
                  kHttpThrough},
        ProxyCase{"LowerCaseHttpsProxy",
                  {{"https_proxy", "{proxy}"}, {"SSL_CERT_FILE", "{ca_file}"}},
                  "{https}",
                  kHttpsThrough},
        ProxyCase{"UpperCaseHttpsProxy",
                  {{"HTTPS_PROXY", "{proxy}"}, {"SSL_CERT_FILE", "{ca_file}"}},
                  "{https}",
                  kHttpsThrough},
        ProxyCase{"HttpProxyIsNotForHttps", {{"http_proxy", "{proxy}"}}, "{https}", ""},
        ProxyCase{"HttpsProxyIsNotForHttp", {{"HTTPS_PROXY", "{proxy}"}}, "{http}", ""},
        ProxyCase{"NoProxyNamesTheHost",
                  {{"http_proxy", "{proxy}"}, {"no_proxy", "other.invalid, jobs.example.invalid"}},
                  "{http}",
                  ""},
        ProxyCase{"UpperCaseNoProxy",
                  {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "jobs.example.invalid"}},
                  "{https}",
                  ""},
        ProxyCase{"NoProxyDomainSuffix",
                  {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "example.invalid"}},
                  "{http}",
                  ""},
        ProxyCase{"NoProxyDomainSuffixWithLeadingDot",
                  {{"http_proxy", "{proxy}"}, {"no_proxy", ".example.invalid"}},
                  "{http}",
                  ""},
        ProxyCase{"NoProxySuffixMatchesWholeLabelsOnly",
                  {{"http_proxy", "{proxy}"}, {"no_proxy", "ample.invalid"}},
                  "{http}",
                  kHttpThrough},
        ProxyCase{"NoProxyStar", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "*"}}, "{http}", ""},
        ProxyCase{"NoProxyEntryWithThePort",
                  {{"http_proxy", "{proxy}"}, {"no_proxy", "jobs.example.invalid:{http_port}"}},
                  "{http}",
                  ""},
        ProxyCase{"NoProxyEntryWithThePortForHttps",
                  {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "example.invalid:{https_port}"}},
                  "{https}",
                  ""},
        ProxyCase{"NoProxyEntryWithAnotherPortIsProxied",
                  {{"http_proxy", "{proxy}"}, {"no_proxy", "jobs.example.invalid:1"}},
                  "{http}",
                  kHttpThrough},
        ProxyCase{"NoProxyLowerCaseWinsOverUpperCase",
                  {{"http_proxy", "{proxy}"}, {"no_proxy", "other.invalid"}, {"NO_PROXY", "*"}},
                  "{http}",
                  kHttpThrough},
        ProxyCase{"LoopbackAddressNeverProxied",
                  {{"http_proxy", "{proxy}"}, {"HTTP_PROXY", "{proxy}"}},
                  "http://127.0.0.1:{http_port}",
                  ""},
        ProxyCase{"LocalhostNeverProxied",
                  {{"HTTP_PROXY", "{proxy}"}},
                  "http://LocalHost:{http_port}",
                  ""},
        ProxyCase{"NameThatStartsLikeALoopbackAddressIsProxied",
                  {{"http_proxy", "{proxy}"}},
                  "http://127.example.invalid:{http_port}",
                  "GET http://127.example.invalid:{http_port}/v1/ping"}),
    [](const auto& info) { return info.param.name; });

// The entries the loopback doubles cannot show: addresses, ranges, ports.
struct NoProxyCase {
  std::string list;
  std::string host;
  int port;
  bool direct;
};

TEST(NetworkSettingsTest, NoProxyEntries) {
  const NoProxyCase cases[] = {
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3:8443", "10.1.2.3", 8443, true},
      {"10.1.2.3:8443", "10.1.2.3", 443, false},
      {"[2001:db8::1]:8443", "[2001:db8::1]", 8443, true},
      {"[2001:db8::1]:8443", "[2001:db8::1]", 443, false},
      {"2001:db8::/32", "[2001:db8::5]", 443, true},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"Svc.Example.Test:8443", "svc.example.test", 8443, true},
      {".example.test:8443", "ci.example.test", 8443, true},
      {"example.test:8443", "myexample.test", 8443, false},
      {" a.test , b.test ", "b.test", 80, true},
      {"a.test,*", "anything.test", 1, true},
      {"example.test", "10.0.0.1", 80, false},
      {"", "example.test", 80, false},
  };
  for (const NoProxyCase& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.direct)
        << c.list << " for " << c.host << ":" << c.port;
  }
}

TEST(NetworkSettingsTest, UnixSocketRequestNeverGoesThroughTheProxy) {
  testsupport::TempDir dir;
  testsupport::HttpServer engine({.tcp = false, .unix_socket = dir.str() + "/engine.sock"});
  engine.Reply("GET", "/_ping", {.status = 200, .body = "OK"});
  testsupport::RecordingProxy proxy;
  CurlTransport transport(FromMap({{"http_proxy", proxy.Url()}, {"HTTP_PROXY", proxy.Url()}}));
  Request request;
  request.url = "http://docker.example.invalid/_ping";
  request.unix_socket = engine.UnixSocket();
  auto reply = transport.RoundTrip(core::Context::Background(), request);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_THAT(Lines(proxy), IsEmpty());
}

// Extra trusted authorities: a service whose certificate a test authority
// signed is refused until SSL_CERT_FILE or SSL_CERT_DIR names the authority,
// and verification stays on with either.
struct TrustCase {
  std::string name;
  std::map<std::string, std::string> env;
  enum class Cert { kForLocalhost, kForAnotherName, kFromAnotherAuthority } cert;
  std::string refused;  // in the error; "" when the request succeeds
};

class TrustTable : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustTable, AuthoritiesFromTheEnvironment) {
  const TrustCase& c = GetParam();
  NetworkFixture doubles;
  testsupport::TestAuthority stranger("Some Other Authority");
  testsupport::TestAuthority::Server issued;
  switch (c.cert) {
    case TrustCase::Cert::kForLocalhost:
      issued = doubles.authority_.Issue("localhost");
      break;
    case TrustCase::Cert::kForAnotherName:
      issued = doubles.authority_.Issue("other.example.invalid");
      break;
    case TrustCase::Cert::kFromAnotherAuthority:
      issued = stranger.Issue("localhost");
      break;
  }
  testsupport::TlsServer server(issued.certificate_pem, issued.key_pem);
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = Replace(value, doubles.Values());
  CurlTransport transport(FromMap(env));

  auto reply = Get(transport, server.Url("localhost") + "/v1/ping");
  if (c.refused.empty()) {
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_THAT(server.RequestLines(), ElementsAre("GET /v1/ping HTTP/1.1"));
  } else {
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Message(), HasSubstr(c.refused));
    EXPECT_THAT(server.RequestLines(), IsEmpty());
  }
}

const std::string kUntrusted = "SSL certificate problem: unable to get local issuer certificate";
const std::string kOtherName = "no alternative certificate subject name matches";

INSTANTIATE_TEST_SUITE_P(
    Network, TrustTable,
    testing::Values(
        TrustCase{"RefusedWithoutVariables", {}, TrustCase::Cert::kForLocalhost, kUntrusted},
        TrustCase{"AcceptedWithCertFile",
                  {{"SSL_CERT_FILE", "{ca_file}"}},
                  TrustCase::Cert::kForLocalhost,
                  ""},
        TrustCase{"AcceptedWithCertDir",
                  {{"SSL_CERT_DIR", "{ca_dir}"}},
                  TrustCase::Cert::kForLocalhost,
                  ""},
        TrustCase{"AnotherNameRefusedWithCertFile",
                  {{"SSL_CERT_FILE", "{ca_file}"}},
                  TrustCase::Cert::kForAnotherName,
                  kOtherName},
        TrustCase{"AnotherNameRefusedWithCertDir",
                  {{"SSL_CERT_DIR", "{ca_dir}"}},
                  TrustCase::Cert::kForAnotherName,
                  kOtherName},
        TrustCase{"AnotherAuthorityRefusedWithCertFile",
                  {{"SSL_CERT_FILE", "{ca_file}"}},
                  TrustCase::Cert::kFromAnotherAuthority,
                  kUntrusted},
        TrustCase{"AnotherAuthorityRefusedWithCertDir",
                  {{"SSL_CERT_DIR", "{ca_dir}"}},
                  TrustCase::Cert::kFromAnotherAuthority,
                  kUntrusted},
        // Each variable replaces only its own default.
        TrustCase{"EmptyCertFileLeavesTheCertDir",
                  {{"SSL_CERT_FILE", "{empty_file}"}, {"SSL_CERT_DIR", "{ca_dir}"}},
                  TrustCase::Cert::kForLocalhost,
                  ""},
        TrustCase{"MissingCertFileLeavesTheCertDir",
                  {{"SSL_CERT_FILE", "{missing}"}, {"SSL_CERT_DIR", "{ca_dir}"}},
                  TrustCase::Cert::kForLocalhost,
                  ""},
        TrustCase{"UnreadableCertFileLeavesTheCertDir",
                  {{"SSL_CERT_FILE", "{ca_dir}"}, {"SSL_CERT_DIR", "{ca_dir}"}},
                  TrustCase::Cert::kForLocalhost,
                  ""},
        TrustCase{"MissingCertDirLeavesTheCertFile",
                  {{"SSL_CERT_FILE", "{ca_file}"}, {"SSL_CERT_DIR", "{missing}"}},
                  TrustCase::Cert::kForLocalhost,
                  ""},
        TrustCase{"EmptyCertFileAloneTrustsNoTestAuthority",
                  {{"SSL_CERT_FILE", "{empty_file}"}},
                  TrustCase::Cert::kForLocalhost,
                  kUntrusted}),
    [](const auto& info) { return info.param.name; });

// What run warns about at start: the variable, the path and why it adds no
// authority.
TEST(NetworkSettingsTest, TrustWarningsNameTheVariableAndItsFile) {
  NetworkFixture doubles;
  const auto values = doubles.Values();
  const std::string& files = doubles.files_.str();
  doubles.files_.Write("not-pem.txt", "hello\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", "{ca_file}"}, {"SSL_CERT_DIR", "{ca_dir}"}}, {}},
      {{{"SSL_CERT_FILE", "{missing}"}},
       {"SSL_CERT_FILE names " + files + "/missing, which adds no trusted authority: open " +
        files + "/missing: no such file or directory"}},
      {{{"SSL_CERT_FILE", "{empty_file}"}},
       {"SSL_CERT_FILE names " + files +
        "/empty.pem, which adds no trusted authority: the file is empty"}},
      {{{"SSL_CERT_FILE", files + "/not-pem.txt"}},
       {"SSL_CERT_FILE names " + files +
        "/not-pem.txt, which adds no trusted authority: the file holds no PEM certificate"}},
      {{{"SSL_CERT_FILE", "{ca_dir}"}},
       {"SSL_CERT_FILE names " + files + "/ca, which adds no trusted authority: read " + files +
        "/ca: is a directory"}},
      {{{"SSL_CERT_DIR", "{missing}"}, {"SSL_CERT_FILE", "{empty_file}"}},
       {"SSL_CERT_FILE names " + files +
            "/empty.pem, which adds no trusted authority: the file is empty",
        "SSL_CERT_DIR names " + files + "/missing, which adds no trusted authority: stat " + files +
            "/missing: no such file or directory"}},
      {{{"SSL_CERT_DIR", "{ca_file}"}},
       {"SSL_CERT_DIR names " + files + "/ca.pem, which adds no trusted authority: " + files +
        "/ca.pem is not a directory"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) env[name] = Replace(value, values);
    EXPECT_EQ(FromMap(env).TrustWarnings(), c.warnings);
  }
}

// A proxy that asks for credentials the runner does not have: 407 to a
// forwarded request and to a CONNECT alike.
class RefusingProxy {
 public:
  RefusingProxy() {
    server_.Reply("*", "/{target...}",
                  {.status = 407,
                   .headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}},
                   .body = "<html><body>Access denied</body></html>"});
    server_.HandleTakeover("CONNECT", "/{target...}", [](const testsupport::HttpRequest&, int fd) {
      testsupport::SendAllTo(fd,
                             "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                             "Content-Length: 0\r\n\r\n");
    });
  }
  // With credentials in it, as an operator's variable may carry them.
  std::string UrlWithCredentials() const {
    return "http://builder:s3cret@127.0.0.1:" + std::to_string(server_.Port());
  }
  std::string Shown() const { return server_.Url(); }

 private:
  testsupport::HttpServer server_;
};

TEST(NetworkSettingsTest, ProxyRefusingWith407IsNamedInTheErrorAndAtWarn) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    NetworkFixture doubles;
    RefusingProxy proxy;
    testsupport::LogCapture logs;
    CurlTransport transport(FromMap({{scheme + "_proxy", proxy.UrlWithCredentials()},
                                     {"SSL_CERT_FILE", doubles.Values().at("{ca_file}")}}));
    const std::string url =
        doubles.Values().at(scheme == "http" ? "{http}" : "{https}") + "/v1/ping";
    auto reply = Get(transport, url);
    ASSERT_FALSE(reply) << reply->status;
    const std::string cause =
        "proxy " + proxy.Shown() + " refused the request with 407 Proxy Authentication Required";
    EXPECT_EQ(reply.error().Message(), "Get \"" + url + "\": " + cause);
    EXPECT_EQ(logs.Count(cause), 1) << logs.Text();
    EXPECT_THAT(logs.Text(), testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(logs.Text(), HasSubstr("level=warning"));
  }
}

// A TLS failure greeting an https:// proxy is the proxy's, for a service of
// either scheme.
TEST(NetworkSettingsTest, UntrustedHttpsProxyIsNamed) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    NetworkFixture doubles;
    testsupport::TestAuthority stranger("Some Other Authority");
    testsupport::TestAuthority::Server issued = stranger.Issue("localhost");
    testsupport::TlsServer tls_proxy(issued.certificate_pem, issued.key_pem);
    CurlTransport transport(FromMap({{scheme + "_proxy", tls_proxy.Url("localhost")},
                                     {"SSL_CERT_FILE", doubles.Values().at("{ca_file}")}}));
    const std::string url =
        doubles.Values().at(scheme == "http" ? "{http}" : "{https}") + "/v1/ping";
    auto reply = Get(transport, url);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message(),
              "Get \"" + url + "\": proxy " + tls_proxy.Url("localhost") + ": " + kUntrusted);
    EXPECT_THAT(doubles.proxy_.Requests(), IsEmpty());
  }
}

TEST(NetworkSettingsTest, UnreachableProxyIsNamed) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    NetworkFixture doubles;
    const auto values = doubles.Values();
    CurlTransport transport(FromMap({{scheme + "_proxy", values.at("{dead}")}}));
    const std::string url = values.at(scheme == "http" ? "{http}" : "{https}") + "/v1/ping";
    auto reply = Get(transport, url);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Message(),
                testing::StartsWith("Get \"" + url + "\": proxy " + values.at("{dead}") +
                                    ": Failed to connect to 127.0.0.1 port 1"));
  }
}

// Sets variables of the process's environment for a scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// What a transport made without settings (the process's default one
// included) follows: the process's environment when it was made, in the
// upper-case form service managers usually carry.
TEST(NetworkSettingsTest, TransportReadsTheProcessEnvironmentWhenMade) {
  NetworkFixture doubles;
  testsupport::TestAuthority::Server local = doubles.authority_.Issue("localhost");
  testsupport::TlsServer local_tls(local.certificate_pem, local.key_pem);
  const auto values = doubles.Values();
  std::optional<CurlTransport> transport;
  {
    ScopedEnv env({{"http_proxy", std::nullopt},
                   {"HTTP_PROXY", values.at("{proxy}")},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt},
                   {"SSL_CERT_FILE", values.at("{ca_file}")}});
    transport.emplace();
  }
  auto through = Get(*transport, values.at("{http}") + "/v1/ping");
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(through->body, "pong");
  EXPECT_THAT(Lines(doubles.proxy_), ElementsAre(Replace(kHttpThrough, values)));

  auto trusted = Get(*transport, local_tls.Url("localhost") + "/v1/ping");
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->body, "ok");
}

}  // namespace
}  // namespace runner::httpclient
