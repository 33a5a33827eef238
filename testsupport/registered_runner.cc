/*
 * Enters the runner's public key at the job service and writes the same key pair and a matching
 * config.yaml to the directory, so what the runner signs with fits what the service knows. Runners
 * of one key size share a key.
 */
#include "testsupport/registered_runner.h"

#include <map>
#include <mutex>

#include "testsupport/signing.h"

namespace testsupport {

const TestKey& RegisteredRunnerKey(int bits) {
  static std::mutex mu;
  static std::map<int, TestKey> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(bits);
  // Made under the lock, so simultaneous callers get one key. Map nodes do not move, so references
  // handed out earlier stay valid.
  if (it == keys.end()) it = keys.emplace(bits, TestKey::Rsa(bits)).first;
  return it->second;
}

void WriteRegisteredRunner(JobService& service, const TempDir& dir, const std::string& runner_id,
                           const std::string& extra_yaml, int key_bits) {
  const TestKey& key = RegisteredRunnerKey(key_bits);
  service.AddRunner(runner_id, "org-1", key.PublicPem());
  dir.Write("varn-runner.key", key.PrivatePkcs1Pem());
  dir.Write("varn-runner.pub", key.PublicPem());
  // A plain text search: the words count even inside a YAML comment.
  const bool modes_given = extra_yaml.find("execution_modes:") != std::string::npos;
  dir.Write("config.yaml", "server: " + service.Url() + "\nrunner_id: " + runner_id +
                               "\norganization_id: org-1\nworking_directory: " + dir.str() + "\n" +
                               (modes_given ? "" : "execution_modes:\n    - native\n") +
                               extra_yaml);
}

}  // namespace testsupport
