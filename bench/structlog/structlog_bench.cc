// The cost of one log event in the structured logging library: its JSON and
// its HUMAN record on their own, and the whole file-sink write (record, lock, write)
// against a bare write(2) of the same bytes to a file opened the same way.
// And how soon a SIGHUP reopen takes effect while four threads log flat out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "structlog/file_sink.h"
#include "structlog/record.h"
#include "testsupport/temp_dir.h"

namespace {

// A typical event: the three caller keys and two of the caller's own.
std::shared_ptr<const api::log::LogEvent> TypicalEvent() {
  auto e = std::make_shared<api::log::LogEvent>();
  e->mutable_timestamp()->set_seconds(1709820189);
  e->mutable_timestamp()->set_nanos(123456789);
  e->set_source("runner");
  e->set_message("job 7a1e-4c2b step 3 finished with exit code 0 after 12.5s");
  e->set_level(api::log::INFO);
  auto& data = *e->mutable_data();
  data["code.file"] = "tollmarsh.dev/runner/broker/job_handler.cc";
  data["code.line"] = "214";
  data["code.method"] = "runner::broker::DefaultJobHandler::RunSteps";
  data["job_id"] = "7a1e-4c2b-9f00";
  data["step"] = "3";
  return e;
}

void BM_JsonRecord(benchmark::State& state) {
  const auto event = TypicalEvent();
  for (auto _ : state) {
    std::string record = structlog::JsonRecord(*event);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_JsonRecord);

void BM_HumanRecord(benchmark::State& state) {
  const auto event = TypicalEvent();
  for (auto _ : state) {
    std::string record = structlog::HumanRecord(*event);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_HumanRecord);

void BM_FileSinkJson(benchmark::State& state) {
  testsupport::TempDir dir;
  auto sink = structlog::OpenFileSink("bench", dir.str(), api::log::JSON);
  if (!sink) {
    state.SkipWithError(sink.error().Message().c_str());
    return;
  }
  const auto event = TypicalEvent();
  for (auto _ : state) (*sink)->Log(event);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(structlog::JsonRecord(*event).size() + 1));
}
BENCHMARK(BM_FileSinkJson);

// The same bytes, already built, written straight to an append-only file.
void BM_BareWrite(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/bare.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const std::string record = structlog::JsonRecord(*TypicalEvent()) + "\n";
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      state.SkipWithError("short write");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_BareWrite);

// A log rotator's view of a reopen: it moves the file away, sends SIGHUP,
// and waits for the first record in the new file at the old path, while
// four threads log flat out. Each iteration is one rotation; its time runs
// from the signal to that record (given up at 10 s, counted in "late").
void BM_ReopenUnderBusyWriters(benchmark::State& state) {
  testsupport::TempDir dir;
  auto sink = structlog::OpenFileSink("bench", dir.str(), api::log::JSON);
  if (!sink) {
    state.SkipWithError(sink.error().Message().c_str());
    return;
  }
  const std::string path = dir.str() + "/bench.log";
  const std::string moved = dir.str() + "/bench.log.1";
  const auto event = TypicalEvent();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (*sink)->Log(event);
    });
  }
  constexpr auto kGiveUp = std::chrono::seconds(10);
  std::vector<double> ms;
  int late = 0;
  for (auto _ : state) {
    std::rename(path.c_str(), moved.c_str());
    const auto start = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGHUP);
    struct stat st {};
    auto now = start;
    for (;;) {
      const bool arrived = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
      now = std::chrono::steady_clock::now();
      if (arrived) break;
      if (now - start >= kGiveUp) {
        ++late;
        break;
      }
      std::this_thread::yield();
    }
    const std::chrono::duration<double> took = now - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    // The moved file keeps growing until the writers leave it: not for long.
    std::filesystem::remove(moved);
  }
  stop.store(true);
  for (auto& w : writers) w.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
  state.counters["late"] = late;
}
BENCHMARK(BM_ReopenUnderBusyWriters)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
