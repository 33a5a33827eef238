// The runner's RSA key pair: varn-runner.key (PKCS #1 PEM, owner only) and
// varn-runner.pub (PKIX PEM, world-readable), made once by configure.

#include "runner/crypto/keys.h"

#include "core/durable_file.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "runner/config/config.h"
#include "runner/workdir/workdir.h"

namespace runner::config {

namespace {

constexpr unsigned kKeyBits = 4096;

core::Result<std::string> ReadKeyFile(const std::string& path, std::string_view what) {
  if (path.empty()) return core::Fail(std::string(what) + " key path not set in config");
  // Another user's key, or a link to one, is not this runner's identity.
  auto content = core::ReadOwnedFile(path);
  if (!content)
    return core::Fail(core::Wrap(content.error(), "failed to read " + std::string(what) + " key"));
  return content;
}

}  // namespace

core::Status Config::GenerateKeyPair() {
  auto key = crypto::GenerateRsaKey(kKeyBits);
  if (!key) return core::Fail(core::Wrap(key.error(), "failed to generate private key"));

  // Both files are new ones renamed into place: a file or link that someone
  // else put there before is replaced, never written through, and nobody
  // else owns the result.
  std::string key_path = core::JoinPath({working_directory, workdir::kPrivateKeyFileName});
  auto key_file = core::ReplacementFile::Create(key_path, 0600);
  if (!key_file)
    return core::Fail(core::Wrap(key_file.error(), "failed to create private key file"));
  auto private_pem = crypto::EncodePrivateKeyPkcs1Pem(key->get());
  if (!private_pem) {
    return core::Fail(core::Wrap(private_pem.error(), "failed to write private key"));
  }
  auto written = key_file->Write(*private_pem);
  crypto::Cleanse(*private_pem);
  if (written) written = key_file->Commit();
  if (!written) return core::Fail(core::Wrap(written.error(), "failed to write private key"));

  std::string pub_path = core::JoinPath({working_directory, workdir::kPublicKeyFileName});
  auto pub_file = core::ReplacementFile::Create(pub_path, 0644);
  if (!pub_file)
    return core::Fail(core::Wrap(pub_file.error(), "failed to create public key file"));
  auto public_pem = crypto::EncodePublicKeyPkixPem(key->get());
  if (!public_pem)
    return core::Fail(core::Wrap(public_pem.error(), "failed to marshal public key"));
  auto pub_written = pub_file->Write(*public_pem);
  if (pub_written) pub_written = pub_file->Commit();
  if (!pub_written)
    return core::Fail(core::Wrap(pub_written.error(), "failed to write public key"));

  private_key_path = key_path;
  public_key_path = pub_path;
  return core::Ok();
}

core::Result<std::string> Config::ReadPublicKey() const {
  return ReadKeyFile(public_key_path, "public");
}

core::Result<std::string> Config::ReadPrivateKey() const {
  return ReadKeyFile(private_key_path, "private");
}

}  // namespace runner::config
