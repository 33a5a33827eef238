#include "testsupport/registered_runner.h"

#include "testsupport/signing.h"

namespace testsupport {

void WriteRegisteredRunner(JobService& service, const TempDir& dir, const std::string& runner_id,
                           const std::string& extra_yaml) {
  static const TestKey key = TestKey::Rsa();
  service.AddRunner(runner_id, "org-1", key.PublicPem());
  dir.Write("varn-runner.key", key.PrivatePkcs1Pem());
  dir.Write("varn-runner.pub", key.PublicPem());
  const bool modes_given = extra_yaml.find("execution_modes:") != std::string::npos;
  dir.Write("config.yaml", "server: " + service.Url() + "\nrunner_id: " + runner_id +
                               "\norganization_id: org-1\nworking_directory: " + dir.str() + "\n" +
                               (modes_given ? "" : "execution_modes:\n    - native\n") +
                               extra_yaml);
}

}  // namespace testsupport
