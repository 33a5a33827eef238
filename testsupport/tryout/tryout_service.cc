// tryout-service: the runner's job service and log store on this machine.
//
//   tryout-service [--dir DIR]
//
// Starts the job-service and object-store doubles of the tests on
// 127.0.0.1, writes a registration token for them to DIR/token, hands the
// first runner that polls one sample native job, and writes what came back
// (the job's result and output, each step's report and log) to DIR/job-1.txt.
// Runs until Ctrl+C.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "testsupport/base64.h"
#include "testsupport/job_service.h"
#include "testsupport/object_store.h"
#include "testsupport/registration_token.h"
#include "testsupport/sample_job.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Call;

constexpr char kJobId[] = "job-1";

// The job's story as the service saw it, for the operator to read.
std::string Report(const testsupport::JobService& service, const testsupport::ObjectStore& store) {
  std::string out;
  for (const auto& c : service.Calls()) {
    if (c.job_id != kJobId || c.refused != "") continue;
    if (c.call == Call::kStartStep) out += "step " + std::to_string(c.step + 1) + " started\n";
    if (c.call == Call::kCompleteStep) {
      out += "step " + std::to_string(c.step + 1) +
             " completed: " + c.body.value("result", "RESULT_UNKNOWN") + "\n";
    }
  }
  std::map<int, std::string> logs;  // by step index
  for (const auto& upload : store.Accepted()) {
    // /logs/<org>/<job>/<step>/<sequence>
    std::vector<std::string> seg;
    for (const auto& p : fs::path(upload.path)) seg.push_back(p.string());
    if (seg.size() < 6 || seg[3] != kJobId) continue;
    for (const auto& line : testsupport::SplitLogLines(upload.Content())) {
      logs[std::stoi(seg[4])] += "  [" + line.stream + "] " + line.log + "\n";
    }
  }
  for (const auto& [step, text] : logs) {
    out += "log of step " + std::to_string(step + 1) + ":\n" + text;
  }
  for (const auto& c : service.Calls(Call::kCompleteJob)) {
    if (c.job_id != kJobId) continue;
    out += "job result: " + c.body.value("result", "RESULT_UNKNOWN") + "\n";
    if (c.body.contains("message")) out += "job message: " + c.body.value("message", "") + "\n";
    auto output = testsupport::DecodeBase64(c.body.value("output", ""));
    out += "job output file:\n" + (output ? *output : std::string("(not Base64)\n"));
  }
  return out;
}

void WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "tryout";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--dir DIR]\n";
      return 2;
    }
  }
  // Signals are taken by sigwait below: block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code ec;
  fs::create_directories(dir, ec);
  dir = fs::absolute(dir);
  // Long polls as the real service holds them.
  testsupport::JobService service({.poll_hold = std::chrono::seconds(20)});
  testsupport::ObjectStore store;
  service.SetLogUploadBaseUrl(store.Url() + "/logs");
  const std::string token = testsupport::RegistrationToken(service.Url(), "org-1");
  WriteFile(dir / "token", token + "\n", 0600);
  service.QueuePoll(testsupport::PollReply::Job(testsupport::SampleNativeJob(service, kJobId)));

  const std::string runner_dir = (dir / "runner").string();
  std::cout << "Job service:  " << service.Url() << "\n"
            << "Log store:    " << store.Url() << "\n"
            << "Token:        " << (dir / "token").string() << "\n\n"
            << "In another terminal:\n"
            << "  tollmarsh-runner configure --token-stdin --execution-mode native --working-dir "
            << runner_dir << " < " << (dir / "token").string() << "\n"
            << "  tollmarsh-runner run --working-dir " << runner_dir << "\n"
            << "  cat " << (dir / "job-1.txt").string() << "\n\n"
            << "Ctrl+C stops this service." << std::endl;

  std::thread reporter([&] {
    if (!service.WaitForCalls(Call::kCompleteJob, 1, std::chrono::hours(24 * 365))) return;
    WriteFile(dir / "job-1.txt", Report(service, store), 0644);
    std::cout << "\n" << kJobId << " finished; see " << (dir / "job-1.txt").string() << std::endl;
  });
  reporter.detach();

  int sig = 0;
  sigwait(&stop, &sig);
  std::cout << "\nstopping" << std::endl;
  std::_Exit(0);
}
