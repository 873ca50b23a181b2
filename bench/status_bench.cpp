// Reading a large /api/status body: our single-pass record reader against a
// DOM parse of the same bytes by nlohmann::json, each measured in fresh
// processes (see fresh_process.h). The record reader is expected to be at
// least three times as fast. Run: build/bench/status_bench [rounds]
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon_status.h"
#include "fresh_process.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace status = fernwick_desktop::daemon_status;
  // Each result is kept until the next one replaces it, as the program keeps
  // the daemon's last state until the next poll. (A loop that drops each
  // result at once measures glibc instead: freeing a whole parse that holds a
  // block of 64 KiB or more hands the heap top back to the kernel, and the
  // next parse faults it in again.)
  const fernwick_bench::Contender contenders[] = {
      {"record", [] {
         return std::function<void()>([body = large_status_body(), last = status::Status{}]() mutable {
           auto s = status::parse_status(body);
           if (!s) std::abort();
           last = std::move(*s);
         });
       }},
      {"dom", [] {
         return std::function<void()>([body = large_status_body(), last = nlohmann::json{}]() mutable {
           last = nlohmann::json::parse(body);
         });
       }},
  };
  const int rounds = fernwick_bench::rounds_from(argc, argv, 7);
  auto t = fernwick_bench::run(argc, argv, contenders, rounds, 300ms, 20);
  std::printf(
      "status body: %zu bytes, each figure the median of %d fresh processes: record reader %.1f us, "
      "DOM parse (nlohmann::json) %.1f us; the record reader is %.2fx faster\n",
      large_status_body().size(), rounds, t["record"] * 1e6, t["dom"] * 1e6, t["dom"] / t["record"]);
  return 0;
}
