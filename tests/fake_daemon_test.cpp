// The fake daemon is what the daemon-facing tests trust, so it is checked
// here with a plain HTTP client of its own (libcurl), not the program's code.
#include "support/fake_daemon.h"
#include "support/test_util.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// posix_spawn below passes this to the child, so the spawned program sees the test's environment.
extern char** environ;

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
// The same fixed nonce goes into every proof query and into expected_proof, so computed and served
// proofs can be compared.
const std::string kNonce = "00ff10ee20dd30cc40bb50aa60997088807790669055a044b033c022d011e0f0";

// The handle lives as long as the object, so a Curl passed to several http calls can reuse one
// kept-alive connection.
struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() { curl_easy_cleanup(h); }
};

struct HttpCall {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};
  std::string body{};
  // The default 10 s limit bounds each request; tests that wait on a hung reply raise it or lower
  // it.
  long timeout_ms = 10000;
};

// Both body and head are filled by append_cb.
struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string head;  // the raw answer head
  // This stays -1 if the getinfo call fails; 0 means the request went over a connection already
  // open in the handle.
  long new_connections = -1;
};

// This serves both body and header callbacks. Returning anything other than size * n would make
// curl abort the transfer.
size_t append_cb(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request on `curl` (so a test can reuse its connection), or on a fresh handle.
HttpResult http(const HttpCall& call, Curl* curl = nullptr) {
  // A local handle is always made, but it is used only when no Curl is passed in.
  Curl own;
  CURL* h = curl ? curl->h : own.h;
  // Reset clears options left by an earlier call on a reused handle, so stale headers or a POST
  // body do not carry over, while its open connections stay available.
  curl_easy_reset(h);
  HttpResult out;
  curl_slist* headers = nullptr;
  for (const auto& hd : call.headers) headers = curl_slist_append(headers, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // An empty proxy stops proxy settings in the environment from rerouting the loopback requests.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  // A header given as "Name:" with no value removes curl's own header of that name;
  // StandaloneProgram relies on this for Accept.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.head);
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
    // An explicit size means curl sends exactly the body's bytes, without looking for a
    // terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else if (call.method != "GET") {
    // Other verbs reuse GET's plumbing with only the method word replaced, which is how GET and
    // POST answers are told apart for the same path.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // An HTTP error status still gives CURLE_OK, since the handle does not fail on errors; the
  // status is read separately below.
  out.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &out.new_connections);
  // The header list is only needed during the transfer, so it is freed after perform.
  curl_slist_free_all(headers);
  return out;
}

// Only ASCII a–z change. Hex digits 0–9 stay the same, so a hex proof becomes its uppercase form.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The proof as the daemon must compute it, spelled out here on purpose.
std::string expected_proof(const std::string& token, const std::string& address) {
  // The message is the fixed label line, then the nonce line, then the address as host:port, keyed
  // with the token and rendered in hex.
  return hmac_sha256_hex(token, "fernwick-local-proof-v1\n" + kNonce + "\n" + address);
}

TEST(FakeDaemonTest, HmacMatchesPublishedVectors) {
  struct Case {
    std::string key, message, mac;
  };
  // Each case pairs a key and a message with its expected hex MAC. The third key is longer than a
  // SHA-256 block of 64 bytes.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.mac) << c.message;
}

// State-changing POSTs need both the X-Fernwick-Request marker and the exact bearer token; missing
// either, or a token with an extra character, gives 401. Recycle on an unknown slot gives 404 with
// the right token but 403 with a wrong one. The POST-only routes answer 404 to GET.
TEST(FakeDaemonTest, BuiltInAnswers) {
  FakeDaemon daemon({.token = kToken, .machine_id = "machine-1"});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string bearer = "Authorization: Bearer " + kToken;
  const std::string marker = "X-Fernwick-Request: 1";
  const std::string recycle = "/api/slots/fernwick-desktop-check/recycle?force=check";
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/peer/identity", {}, 200, R"({"id":"machine-1"})"},
      {"GET", "/api/status", {}, 200,
       R"({"host":"fakehost","version":"1.2.3","mode":"active",)"
       R"("summary":{"slots":2,"idle":1,"busy":1,"starting":0,"unhealthy":0,"queuedJobs":0},)"
       R"("namePrefix":"fw","slots":[],"events":[],"updates":{"channel":"stable"}})"},
      {"POST", "/api/drain", {marker, bearer}, 200, "{}"},
      {"POST", "/api/resume", {marker, bearer}, 200, "{}"},
      {"POST", "/api/drain", {bearer}, 401, R"({"error":"missing or bad admin token"})"},
      {"POST", "/api/resume", {marker}, 401, R"({"error":"missing or bad admin token"})"},
      {"POST", "/api/drain", {marker, bearer + "x"}, 401, R"({"error":"missing or bad admin token"})"},
      {"POST", recycle, {marker, bearer}, 404, R"({"error":"no such slot"})"},
      {"POST", recycle, {marker, "Authorization: Bearer wrong"}, 403, R"({"error":"forbidden"})"},
      {"GET", "/api/drain", {marker, bearer}, 404, R"({"error":"not found"})"},
      {"GET", "/elsewhere", {}, 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http({.method = c.method, .url = daemon.base() + c.target, .headers = c.headers});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A daemon with no token accepts none, not even an empty bearer.
  daemon.set_token("");
  auto r = http({.method = "POST", .url = daemon.base() + "/api/drain",
                 .headers = {marker, "Authorization: Bearer "}});
  EXPECT_EQ(r.status, 401);
}

TEST(FakeDaemonTest, ProofModes) {
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  // The expected proof is computed for the IPv4 address the daemon listens on, including its port.
  const std::string right = expected_proof(kToken, "127.0.0.1:" + std::to_string(daemon.port()));
  struct Case {
    ProofMode mode;
    long status;
    std::function<bool(const std::string&)> body_ok;
  };
  const std::vector<Case> cases = {
      {ProofMode::Right, 200, [&](auto& b) { return b == R"({"proof":")" + right + "\"}"; }},
      {ProofMode::Uppercase, 200, [&](auto& b) { return b == R"({"proof":")" + upper(right) + "\"}"; }},
      {ProofMode::Wrong, 200,
       [&](auto& b) {
         // A wrong proof is expected to have the same length as the right one: the body adds 12
         // characters ({"proof":" is 10, the closing quote and brace 2). It must also not contain
         // the right proof anywhere.
         return b.size() == right.size() + 12 && b.starts_with(R"({"proof":")") &&
                b.find(right) == std::string::npos;
       }},
      {ProofMode::NotFound, 404, [](auto& b) { return b == R"({"error":"not found"})"; }},
      {ProofMode::NotJson, 200, [](auto& b) { return b == "hello"; }},
      {ProofMode::NumberProof, 200, [](auto& b) { return b == R"({"proof": 5})"; }},
  };
  for (const auto& c : cases) {
    // The mode is traced as its integer value, since ProofMode has no printer here.
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Modes are switched on the running daemon between requests, without a restart.
    daemon.set_proof_mode(c.mode);
    auto r = http({.url = daemon.base() + "/api/local/proof?nonce=" + kNonce});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(c.body_ok(r.body)) << r.body;
  }

  // The address in the message and the key follow the settings.
  daemon.set_proof_mode(ProofMode::Right);
  // The address in the proof message comes from set_proof_address rather than the actual socket,
  // so an IPv6 form can be proved while listening on IPv4.
  const std::string v6 = "[::1]:" + std::to_string(daemon.port());
  daemon.set_proof_address(v6);
  daemon.set_token("another-token-another-token-another");
  auto r = http({.url = daemon.base() + "/api/local/proof?nonce=" + kNonce});
  EXPECT_EQ(r.body, R"({"proof":")" + expected_proof("another-token-another-token-another", v6) + "\"}");

  // A proof request without a nonce is rejected with 400.
  EXPECT_EQ(http({.url = daemon.base() + "/api/local/proof"}).status, 400);
}

TEST(FakeDaemonTest, ScriptedReplies) {
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string status_url = daemon.base() + "/api/status";

  // The scripted reply below matches by method and path, even though the request carries a query.
  daemon.set_reply("GET", "/api/status", {.status = 409, .body = R"({"error":"slot is busy"})"});
  auto r = http({.url = status_url + "?any=query"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"slot is busy"})");

  // An empty content_type leaves out the Content-Type header entirely; extra headers are sent as
  // given. curl does not follow the redirect, so the 302 itself is seen.
  daemon.set_reply("POST", "/api/drain",
                   {.status = 302, .content_type = "", .headers = {{"Location", "/elsewhere"}}});
  r = http({.method = "POST", .url = daemon.base() + "/api/drain"});
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.head.find("Location: /elsewhere\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("Content-Type"), std::string::npos) << r.head;

  // A drop closes the connection without any answer, which curl reports as CURLE_GOT_NOTHING.
  daemon.set_reply("GET", "/api/status", {.drop = true});
  EXPECT_EQ(http({.url = status_url}).code, CURLE_GOT_NOTHING);

  daemon.set_reply("GET", "/api/status", {.body = "{}", .delay_ms = 300});
  const auto start = std::chrono::steady_clock::now();
  r = http({.url = status_url});
  EXPECT_EQ(r.body, "{}");
  // The delay is applied before answering, so the elapsed time is at least 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // After clear_reply, /api/status falls back to its built-in answer with the body set below.
  daemon.clear_reply("GET", "/api/status");
  daemon.set_status_body(R"({"mode":"draining"})");
  EXPECT_EQ(http({.url = status_url}).body, R"({"mode":"draining"})");

  TempDir dir;
  write_file(dir / "status.json", R"({"mode":"from file"})");
  // The status body is then read from the file.
  daemon.set_status_file(dir / "status.json");
  EXPECT_EQ(http({.url = status_url}).body, R"({"mode":"from file"})");
}

TEST(FakeDaemonTest, HungAndIdleConnectionsEndWithTheServer) {
  // The daemon is held by pointer so it can be destroyed while the client thread is still waiting.
  auto daemon = std::make_unique<FakeDaemon>(FakeDaemonOptions{.token = kToken});
  ASSERT_TRUE(daemon->ok()) << daemon->error();
  // An answered request leaves an idle keep-alive connection in this handle.
  Curl idle;
  // The answered request leaves an idle keep-alive connection open in this handle.
  ASSERT_EQ(http({.url = daemon->base() + "/api/peer/identity"}, &idle).status, 200);

  daemon->set_reply("GET", "/api/status", {.hang = true});
  HttpResult hung;
  // A 60 s client time-out means only the server's shutdown can end this request within the test.
  std::thread client([&] { hung = http({.url = daemon->base() + "/api/status", .timeout_ms = 60000}); });
  // This waits until the hung request has been logged, so the reset below happens while it is
  // really pending.
  ASSERT_TRUE(daemon->wait_for("GET", "/api/status", 1, 10s));
  // Destroying the daemon must close both the hung and the idle connection. Otherwise this
  // destruction or the join could stall until the client's time-out.
  daemon.reset();
  client.join();
  EXPECT_EQ(hung.code, CURLE_GOT_NOTHING);
}

// The second request has no token headers and gets 401, but it is logged all the same.
TEST(FakeDaemonTest, LogsRequestsInOrderOnAKeptConnection) {
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  Curl curl;
  auto first = http({.url = daemon.base() + "/api/status?x=1&y=2",
                     .headers = {"X-Second: b", "X-First: a", "x-lower:   c  "}},
                    &curl);
  auto second = http({.method = "POST", .url = daemon.base() + "/api/drain", .body = "abc"}, &curl);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 401);
  // A count of 0 new connections shows the POST went over the connection the GET opened.
  EXPECT_EQ(second.new_connections, 0) << "the connection was not kept alive";

  const auto log = daemon.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/api/status?x=1&y=2");
  EXPECT_EQ(log[0].path, "/api/status");
  EXPECT_EQ(log[0].query, "x=1&y=2");
  std::vector<std::pair<std::string, std::string>> custom;
  // The log keeps header names as sent and in the order sent, and trims surrounding whitespace
  // from values, so "x-lower:   c  " is stored as ("x-lower", "c").
  for (const auto& h : log[0].headers)
    if (h.first.starts_with("X-") || h.first.starts_with("x-")) custom.push_back(h);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Second", "b"}, {"X-First", "a"}, {"x-lower", "c"}};
  EXPECT_EQ(custom, want);
  // Header lookup ignores case, so "X-FIRST" finds "X-First".
  EXPECT_EQ(log[0].header("X-FIRST"), "a");
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "abc");

  EXPECT_EQ(daemon.count("GET", "/api/status"), 1u);
  EXPECT_EQ(daemon.count("POST", "/api/status"), 0u);
  // Only one GET was made, so waiting for two gives up after 50 ms and returns false.
  EXPECT_FALSE(daemon.wait_for("GET", "/api/status", 2, 50ms));
  daemon.clear_requests();
  EXPECT_TRUE(daemon.requests().empty());
}

// A socket that listens on 127.0.0.1:`port` the way another program would
// take the port over; -1 when the port cannot be had.
int listen_on(std::uint16_t port) {
  // SO_REUSEADDR is set before bind, as a program taking over a recently used port would do; -1
  // results if the socket, bind or listen step fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST(FakeDaemonTest, StopListeningFreesThePortButServesKeptConnections) {
  FakeDaemon daemon({.machine_id = "m1"});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string identity = daemon.base() + "/api/peer/identity";
  Curl kept;
  ASSERT_EQ(http({.url = identity}, &kept).status, 200);

  // After this the port refuses new connections, but the kept connection from the first request
  // stays served.
  daemon.stop_listening();
  EXPECT_FALSE(loopback_port_in_use(daemon.port())) << "a new connection was accepted";
  // Binding the port ourselves shows the daemon really released it.
  const int other = listen_on(daemon.port());
  EXPECT_GE(other, 0) << "port " << daemon.port() << ": " << std::strerror(errno);

  // With another listener on the port, a new connection would hang in its
  // queue: the answer can only come over the kept connection.
  auto again = http({.url = identity, .timeout_ms = 5000}, &kept);
  EXPECT_EQ(again.code, CURLE_OK);
  EXPECT_EQ(again.body, R"({"id":"m1"})");
  // No new connection was opened, so the answer came over the kept one.
  EXPECT_EQ(again.new_connections, 0);
  daemon.stop_listening();
  if (other >= 0) ::close(other);
}

TEST(FakeDaemonTest, CanCloseTheListenerAfterTheFirstConnection) {
  // With this option, the daemon closes its listener right after accepting the first connection.
  FakeDaemon daemon({.machine_id = "m1", .close_listener_after_accept = true});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string identity = daemon.base() + "/api/peer/identity";
  Curl kept;
  ASSERT_EQ(http({.url = identity}, &kept).status, 200);
  // The port is free as soon as the first connection is accepted, yet that connection is still
  // answered below.
  EXPECT_FALSE(loopback_port_in_use(daemon.port())) << "a second connection was accepted";
  auto again = http({.url = identity, .timeout_ms = 5000}, &kept);
  EXPECT_EQ(again.body, R"({"id":"m1"})");
  EXPECT_EQ(again.new_connections, 0);
}

TEST(FakeDaemonTest, ListensOnIpv6Loopback) {
  // The test is skipped rather than failed on machines without ::1.
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  FakeDaemon daemon({.ipv6 = true, .token = kToken, .machine_id = "six"});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  // The IPv6 address is written in brackets with the port; the same string is used in the base URL
  // and as the proof's address.
  const std::string address = "[::1]:" + std::to_string(daemon.port());
  EXPECT_EQ(daemon.listen_address(), address);
  EXPECT_EQ(daemon.base(), "http://" + address);
  EXPECT_EQ(http({.url = daemon.base() + "/api/peer/identity"}).body, R"({"id":"six"})");
  EXPECT_EQ(http({.url = daemon.base() + "/api/local/proof?nonce=" + kNonce}).body,
            R"({"proof":")" + expected_proof(kToken, address) + "\"}");
}

// The standalone program, started with its output on a pipe.
class FakeDaemonProcess {
 public:
  // If the pipe cannot be made, the object stays with pid -1 and no output. Otherwise the child's
  // stdout is dup2'd onto the pipe's write end; the duplicate loses O_CLOEXEC, so it survives exec
  // while the original pipe ends close.
  explicit FakeDaemonProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // argv[0] is the binary's own path, as programs expect.
    args.insert(args.begin(), FAKE_DAEMON_BINARY);
    std::vector<char*> argv;
    // args is the constructor's own copy, so these pointers stay valid until posix_spawn has
    // copied them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid -1, so the destructor and tests see that no process exists.
    if (posix_spawn(&pid_, FAKE_DAEMON_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  // A child still running is killed with SIGKILL and reaped. terminate() sets pid to -1, so this
  // does nothing after a clean shutdown.
  ~FakeDaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // The next line of output as it was read (a line printed long after the one
  // before comes alone), or what came before end of output or time-out.
  std::string next_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // Each poll waits only for the time left before the deadline. A time-out or poll error ends
      // the loop with whatever was read so far.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // A read of 0 means the child closed its output.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line;
  }

  // Sends SIGTERM and answers the exit status (128 + signal when killed).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // For example, a child killed by SIGKILL (9) gives 137, while a clean exit gives its own exit
    // code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// One run checks the startup line, the dashboard file, the served answers, the request log, and
// the cleanup on SIGTERM.
TEST(FakeDaemonTest, StandaloneProgram) {
  TempDir dir;
  write_file(dir / "status.json", R"({"mode":"one"})");
  FakeDaemonProcess proc({"--token", kToken, "--machine-id", "m1", "--status-file", dir / "status.json",
                          "--proof", "uppercase", "--log", dir / "requests.log", "--dashboard-dir",
                          dir.path()});
  ASSERT_GT(proc.pid(), 0);
  const std::string line = proc.next_line(10s);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:") && line.ends_with("\n")) << line;
  const std::string base = line.substr(13, line.size() - 14);
  const std::string address = base.substr(7);

  // The dashboard file names the program's base, its machine id and its own pid, followed by a
  // newline.
  EXPECT_EQ(read_file(dir / "dashboard.json"),
            R"({"url":")" + base + R"(","id":"m1","pid":)" + std::to_string(proc.pid()) + "}\n");

  // "Accept:" removes curl's default Accept header, so the logged headers are only Host and
  // X-Test, as first_entry expects.
  auto identity = http({.url = base + "/api/peer/identity", .headers = {"Accept:", "X-Test: 1"}});
  EXPECT_EQ(identity.body, R"({"id":"m1"})");
  EXPECT_EQ(http({.url = base + "/api/status"}).body, R"({"mode":"one"})");
  // The status file is read again on each request, so the change shows at once.
  write_file(dir / "status.json", R"({"mode":"two"})");
  EXPECT_EQ(http({.url = base + "/api/status"}).body, R"({"mode":"two"})");
  EXPECT_EQ(http({.url = base + "/api/local/proof?nonce=" + kNonce}).body,
            R"({"proof":")" + upper(expected_proof(kToken, address)) + "\"}");
  EXPECT_EQ(http({.method = "POST", .url = base + "/api/drain",
                  .headers = {"X-Fernwick-Request: 1", "Authorization: Bearer " + kToken}})
                .status,
            200);

  // Five requests were made (identity, status twice, proof, drain), so five lines are expected,
  // one JSON entry per request.
  const auto log = read_file(dir / "requests.log").value_or("");
  const std::string first_entry = R"({"method":"GET","target":"/api/peer/identity","headers":[["Host",")" +
                                  address + R"("],["X-Test","1"]]})";
  EXPECT_TRUE(log.starts_with(first_entry + "\n")) << log;
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, 5u) << log;
  EXPECT_NE(log.find(R"(["Authorization","Bearer )" + kToken + R"("])"), std::string::npos) << log;

  // SIGTERM ends the program with exit code 0 and removes the dashboard file it wrote.
  EXPECT_EQ(proc.terminate(), 0);
  EXPECT_FALSE(read_file(dir / "dashboard.json").has_value());
}

TEST(FakeDaemonTest, StandaloneProgramAsAForeignListener) {
  TempDir dir;
  write_file(dir / "page.html", "<p>not the dashboard</p>");
  // The program answers identity with 404 and serves an HTML page at /elsewhere, acting as some
  // other program on the port. SIGUSR1 makes it stop listening.
  FakeDaemonProcess proc({"--identity-404", "--page-reply", "/elsewhere=" + (dir / "page.html"),
                          "--stop-listening-on-usr1"});
  ASSERT_GT(proc.pid(), 0);
  const std::string line = proc.next_line(10s);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:") && line.ends_with("\n")) << line;
  const std::string base = line.substr(13, line.size() - 14);
  // The port is the number after the base's last colon.
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));

  Curl kept;
  auto identity = http({.url = base + "/api/peer/identity"}, &kept);
  EXPECT_EQ(identity.status, 404);
  EXPECT_EQ(identity.body, R"({"error":"not found"})");
  // The page is served even though the request carries a query, with an HTML content type and
  // no-store caching.
  auto page = http({.url = base + "/elsewhere?x=1"});
  EXPECT_EQ(page.body, "<p>not the dashboard</p>");
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page.head;
  EXPECT_NE(page.head.find("Cache-Control: no-store\r\n"), std::string::npos) << page.head;

  ::kill(proc.pid(), SIGUSR1);
  // The program reports on stdout once it has stopped listening, so the port check below runs
  // after the fact.
  EXPECT_EQ(proc.next_line(10s), "stopped listening\n");
  EXPECT_FALSE(loopback_port_in_use(port));
  // The kept connection is still answered, with no new connection opened.
  auto again = http({.url = base + "/api/peer/identity", .timeout_ms = 5000}, &kept);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.new_connections, 0);
  EXPECT_EQ(proc.terminate(), 0);
}

}  // namespace
}  // namespace fernwick_desktop::testing
