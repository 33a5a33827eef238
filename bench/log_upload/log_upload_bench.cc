// Step output as the executors take it (output::StepOutput: cut into lines,
// copied to the runner's log, appended to the step log writer) into gzip
// chunks uploaded to the object-store double on the job's upload worker, side by side with raw
// zlib at the same level on the same output bytes and with the writer's own
// compressor alone (core::GzipCompress, libdeflate), and the writer's peak
// memory on a large output. BM_UploadInTurns runs the three in turns and
// gives the writer's throughput over zlib's and over its compressor's turn
// by turn.
//
//   build/bench/log_upload_bench
//
// Goals: the writer's throughput is at least 1.6x raw zlib's at the same
// level, and its memory is bounded by the chunk size (a 200 MB output stays
// under about three chunks of resident memory above the baseline).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/build_log/build_log.h"
#include "bench/turns/turns.h"
#include "core/gzip.h"
#include "runner/output/step_output.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/object_store.h"
#include "testsupport/proc_status.h"

namespace {

using bench::turns::Median;
using bench::turns::RatioCounters;
using runner::output::StepOutput;
using runner::output::StepOutputOptions;
using runner::output::UploadWorker;

constexpr size_t kMiB = 1 << 20;
// What a pipe typically hands over per read.
constexpr size_t kWriteSize = 64 * 1024;

// Feeds `total` bytes of output to `write` in pipe-sized pieces.
template <class Write>
void Produce(size_t total, Write&& write) {
  const std::string& block = bench::build_log::Block();
  size_t offset = 0;
  for (size_t done = 0; done < total; done += kWriteSize) {
    size_t n = std::min(kWriteSize, total - done);
    if (offset + n > block.size()) offset = 0;
    write(std::string_view(block).substr(offset, n));
    offset += n;
  }
}

// What the writer benchmarks run on: the object-store double, a client of
// it, and the job's upload worker, which every step's writer uses.
struct WriterRig {
  testsupport::ObjectStore store{{.keep_bodies = false}};
  std::shared_ptr<testsupport::FakeLogUploadClient> client =
      std::make_shared<testsupport::FakeLogUploadClient>(store.Url());
  std::unique_ptr<UploadWorker> worker;

  // False (and the benchmark skipped) when the worker does not start.
  bool Start(benchmark::State& state) {
    auto started = UploadWorker::Start(core::RealClock());
    if (!started) {
      state.SkipWithError("no worker");
      return false;
    }
    worker = std::move(*started);
    return true;
  }

  // One step's output of `total` bytes through a fresh step output made as
  // the native executor makes it, Close included.
  void RunStep(size_t total) {
    StepOutput output(core::RealClock(), client, worker.get(), "bench", 0, StepOutputOptions{});
    Produce(total, [&](std::string_view p) { output.Stdout().Write(p); });
    output.Close();
  }
};

void BM_StepOutputUpload(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  WriterRig rig;
  if (!rig.Start(state)) return;
  for (auto _ : state) rig.RunStep(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["compressed_MiB"] = static_cast<double>(rig.store.BytesReceived()) /
                                     static_cast<double>(state.iterations()) / kMiB;
}

// `total` bytes of output in chunks of 1 MiB, each compressed by `compress`
// (which returns its compressed size): a writer's compression alone. The
// compressed size.
template <class Compress>
uint64_t CompressInChunks(size_t total, Compress compress) {
  std::string chunk;
  uint64_t out_bytes = 0;
  auto compress_chunk = [&] {
    out_bytes += compress(chunk);
    chunk.clear();
  };
  Produce(total, [&](std::string_view p) {
    chunk.append(p);
    if (chunk.size() >= kMiB) compress_chunk();
  });
  if (!chunk.empty()) compress_chunk();
  return out_bytes;
}

// A chunk as one gzip stream of raw zlib at the same level; its size.
uint64_t ZlibChunk(std::string& chunk, std::string& compressed) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  compressed.resize(deflateBound(&zs, chunk.size()));
  zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_in = static_cast<uInt>(chunk.size());
  zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_out = static_cast<uInt>(compressed.size());
  deflate(&zs, Z_FINISH);
  const uint64_t out = zs.total_out;
  deflateEnd(&zs);
  benchmark::DoNotOptimize(compressed.data());
  return out;
}

// A chunk as one gzip member of the writer's compressor; its size.
uint64_t GzipCompressChunk(const std::string& chunk) {
  core::Result<std::string> gz = core::GzipCompress(chunk, core::kGzipDefaultLevel);
  benchmark::DoNotOptimize(gz);
  return gz ? gz->size() : 0;
}

uint64_t CompressWithZlib(size_t total) {
  std::string compressed;
  return CompressInChunks(total, [&](std::string& chunk) { return ZlibChunk(chunk, compressed); });
}

uint64_t CompressWithGzipCompress(size_t total) {
  return CompressInChunks(total, GzipCompressChunk);
}

// range(0) MiB through `compress` per iteration.
template <class Compress>
void CompressBenchmark(benchmark::State& state, Compress compress) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  uint64_t out_bytes = 0;
  for (auto _ : state) out_bytes += compress(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["compressed_MiB"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations()) / kMiB;
}

// The same output bytes, compressed as 1 MiB gzip streams at the same level.
void BM_RawZlib(benchmark::State& state) { CompressBenchmark(state, CompressWithZlib); }

// The same output bytes, compressed by the writer's compressor as 1 MiB
// gzip members: the floor of the writer's time.
void BM_RawGzipCompress(benchmark::State& state) {
  CompressBenchmark(state, CompressWithGzipCompress);
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each turn puts range(0) MiB through raw zlib, the writer's compressor
// alone and the writer (to the object-store double on the job's worker),
// one after the other, so that a shared machine's load falls on all three
// alike. Counters: each one's median wall and CPU time (the whole process:
// the worker, and the double's server thread beside it), the writer's
// throughput over zlib's turn by turn (zlib's time over the writer's: the
// goal is at least 1.6) and over its compressor's, and its CPU over each.
void BM_UploadInTurns(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  WriterRig rig;
  if (!rig.Start(state)) return;
  (void)bench::build_log::Block();  // made before the first turn is timed
  rig.RunStep(2 * kMiB);            // the first connection, libcurl's set-up
  const std::map<std::string, std::function<void()>> kinds = {
      {"zlib", [&] { benchmark::DoNotOptimize(CompressWithZlib(total)); }},
      {"gzip_compress", [&] { benchmark::DoNotOptimize(CompressWithGzipCompress(total)); }},
      {"writer", [&] { rig.RunStep(total); }},
  };
  std::map<std::string, std::vector<double>> wall, cpu;
  for (auto _ : state) {
    for (const auto& [name, run] : kinds) {
      const double cpu_start = ProcessCpuSeconds();
      const auto wall_start = std::chrono::steady_clock::now();
      run();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - wall_start;
      wall[name].push_back(took.count());
      cpu[name].push_back(ProcessCpuSeconds() - cpu_start);
    }
  }
  for (const auto& [name, run] : kinds) {
    state.counters[name + "_wall_ms"] = Median(wall[name]) * 1e3;
    state.counters[name + "_cpu_ms"] = Median(cpu[name]) * 1e3;
  }
  RatioCounters(state, "writer_speed_over_zlib", wall["zlib"], wall["writer"]);
  RatioCounters(state, "writer_speed_over_gzip_compress", wall["gzip_compress"], wall["writer"]);
  RatioCounters(state, "writer_cpu_over_zlib", cpu["writer"], cpu["zlib"]);
  RatioCounters(state, "writer_cpu_over_gzip_compress", cpu["writer"], cpu["gzip_compress"]);
  state.counters["turns"] = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total * kinds.size()));
}

// Peak resident memory of the writer (and the in-process object store) while
// a large output goes through it, in chunks of 1 MiB. A small step first
// pays the process's one-time costs (libcurl, the first connection, the
// threads' malloc arenas), reported apart as first_step_MiB.
void BM_StepOutputPeakMemory(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  WriterRig rig;
  if (!rig.Start(state)) return;
  (void)bench::build_log::Block();  // made before the first turn is timed
  state.counters["first_step_MiB"] =
      static_cast<double>(testsupport::PeakGrowthKib([&] { rig.RunStep(2 * kMiB); })) / 1024.0;
  double growth_mib = 0;
  for (auto _ : state) {
    growth_mib =
        static_cast<double>(testsupport::PeakGrowthKib([&] { rig.RunStep(total); })) / 1024.0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["peak_rss_growth_MiB"] = growth_mib;  // one chunk is 1 MiB
}

BENCHMARK(BM_RawZlib)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawGzipCompress)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepOutputUpload)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadInTurns)->Arg(32)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepOutputPeakMemory)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
