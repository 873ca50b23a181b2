// Reading a large /api/status body: our single-pass record reader against a
// DOM parse of the same bytes. Run it and read the printed ratio; the record
// reader is expected to be at least twice as fast.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon_status.h"

namespace {

std::string large_status_body() {
  std::string body = R"({"host":"build-box","version":"2.4.1","mode":"active","namePrefix":"fw",)"
                     R"("summary":{"slots":200,"idle":120,"busy":70,"starting":5,"unhealthy":5,"queuedJobs":12},"slots":[)";
  for (int i = 0; i < 200; ++i)
    body += fmt::format(R"({}{{"name":"fw-runner-{}","state":"{}","lastError":"{}"}})", i ? "," : "", i,
                        i % 40 == 0 ? "backoff" : "idle", i % 40 == 0 ? "image pull failed: timeout" : "");
  body += R"(],"events":[)";
  for (int i = 0; i < 1000; ++i)
    body += fmt::format(R"({}{{"seq":{},"slot":"fw-runner-{}","kind":"job_finished","message":"job build-{} )"
                        R"(completed with result: {}"}})",
                        i ? "," : "", 100000 + i, i % 200, i, i % 7 == 0 ? "failure" : "success");
  body += R"(],"updates":{"channel":"stable"}})";
  return body;
}

const std::string& body() {
  static const std::string b = large_status_body();
  return b;
}

void BM_RecordReader(benchmark::State& state) {
  for (auto _ : state) {
    auto status = fernwick_desktop::daemon_status::parse_status(body());
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_RecordReader);

void BM_NlohmannDom(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_NlohmannDom);

template <class F>
double seconds_per_run(F&& f) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  auto start = clock::now();
  while (clock::now() - start < std::chrono::milliseconds(500)) {
    f();
    ++runs;
  }
  return std::chrono::duration<double>(clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ours = seconds_per_run([] { benchmark::DoNotOptimize(fernwick_desktop::daemon_status::parse_status(body())); });
  double dom = seconds_per_run([] { benchmark::DoNotOptimize(nlohmann::json::parse(body())); });
  std::printf("status body: %zu bytes; record reader %.1f us, DOM parse %.1f us; record reader is %.2fx faster\n",
              body().size(), ours * 1e6, dom * 1e6, dom / ours);
  return 0;
}
