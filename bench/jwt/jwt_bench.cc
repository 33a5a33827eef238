// The cost of a runner token against the bare RS256 signature inside it:
// everything GenerateJwt adds (claims, JSON, Base64url) should be lost in
// the RSA-4096 signing time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <string>

#include "runner/auth/runner_token.h"

namespace {

using runner::crypto::PrivateKey;

const PrivateKey& Key() {
  static PrivateKey key(EVP_RSA_gen(4096), &EVP_PKEY_free);
  return key;
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767268800));

void BM_GenerateJwt(benchmark::State& state) {
  for (auto _ : state) {
    auto token =
        runner::auth::GenerateJwt("0f6c3d52-runner", "7a1e-org", "https://api.example.test", Key(),
                                  std::chrono::seconds(60), kNow);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_GenerateJwt)->Unit(benchmark::kMicrosecond);

// The same signing input, signed with OpenSSL alone.
void BM_BareRs256(benchmark::State& state) {
  auto token = runner::auth::GenerateJwt("0f6c3d52-runner", "7a1e-org", "https://api.example.test",
                                         Key(), std::chrono::seconds(60), kNow);
  std::string input = token->substr(0, token->rfind('.'));
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, Key().get());
    EVP_DigestSign(ctx.get(), nullptr, &size, bytes, input.size());
    std::string sig(size, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, bytes,
                   input.size());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRs256)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Key();  // generated before timing starts
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
