// The headless commands, run as the real binary against a fake daemon on
// loopback, with a private HOME and a fake `fernwick` on PATH.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop {
namespace {

using testing::FakeDaemon;
using testing::ProofMode;
using testing::Reply;
using testing::RunOptions;
using testing::TempDir;

// The fake daemon accepts this token, and write_daemon_home gives the same one to the program; the
// tests check it reaches only a listener that passed the proof.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

// Members are built in declaration order, the private HOME before the daemon, and every test gets
// both fresh.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    // Gives the program's HOME the same token and machine id the fixture daemon was built with, so
    // the program run there finds this daemon.
    testing::write_daemon_home(home.path(), daemon, kToken, "abc");
  }

  std::map<std::string, std::string> env() const {
    // home/bin comes first so the fake `fernwick` script is found before anything in the system
    // directories.
    return {{"HOME", home.path()}, {"PATH", home / "bin" + ":/usr/bin:/bin"}};
  }

  // With no input the optional stays empty and nothing is fed to stdin.
  testing::RunResult run(std::vector<std::string> args, std::optional<std::string> input = {}) {
    return testing::run_program(RunOptions{.args = std::move(args), .env = env(), .stdin_data = std::move(input)});
  }

  std::string settings_path() const { return home / ".config/fernwick-desktop/settings.json"; }

  // The values are pasted into the JSON unescaped, so they must hold no quote or backslash.
  void remember(const std::string& url, const std::string& name, const std::string& token) {
    testing::write_file(settings_path(), R"({"remote": {"url": ")" + url + R"(", "name": ")" + name +
                                             R"(", "token": ")" + token + R"("}})");
  }

  // Looks at every request the daemon recorded since its last clear_requests, of any method or
  // path.
  bool any_authorization() const {
    for (auto& r : daemon.requests())
      if (r.header("Authorization")) return true;
    return false;
  }

  TempDir home;
  FakeDaemon daemon{{.token = kToken, .machine_id = "abc"}};
};

// One daemon serves all three runs; only its replies change between them.
TEST_F(Headless, CheckPrintsTheScreenOfTheState) {
  auto r = run({"--check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"kind\": \"running\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"title\": \"1 of 2 runners busy\""), std::string::npos);
  EXPECT_NE(r.out.find("\"dashboard\": \"" + daemon.base() + "/\""), std::string::npos);
  // Matches the closing lines exactly, newlines and indent included, so it also pins "machine" and
  // "remote" as the last two keys.
  EXPECT_NE(r.out.find("\"machine\": \"this machine\",\n  \"remote\": false\n}\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(any_authorization());

  // Setup mode still exits 0, and the title comes from the mode in the status.
  daemon.set_status_body(R"({"host":"h","version":"1","mode":"setup","summary":[1,1,0,0,0,4]})");
  r = run({"--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"title\": \"Set up Fernwick\","), std::string::npos) << r.out;

  // A refused status gives exit 3, and the daemon's error text shows in the detail.
  daemon.set_reply("GET", "/api/status", Reply{.status = 500, .body = R"({"error":"database locked"})"});
  r = run({"--check"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("\"detail\": \"fernwick refused (HTTP 500): database locked\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"tray\": \"Needs attention\""), std::string::npos);
}

// A home with a service file, a config and a fake program, but nothing listening.
TEST_F(Headless, CheckGoldenOutputForAStoppedDaemon) {
  TempDir other;
  testing::write_file(other / ".config/systemd/user/fernwick.service", "[Unit]\n");
  testing::write_file(other / ".fernwick/config.json", "{}");
  testing::write_script(other / "bin/fernwick", "exit 0\n");
  // With nothing on the default port the daemon counts as stopped.
  if (testing::loopback_port_in_use(8825)) GTEST_SKIP() << "something listens on 127.0.0.1:8825 on this machine";
  auto r = testing::run_program(
      RunOptions{.args = {"--check"}, .env = {{"HOME", other.path()}, {"PATH", other / "bin"}}});
  EXPECT_EQ(r.status, 3);
  // Pins the whole document: key order, two-space indent, null fields and the version string.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"kind\": \"stopped\",\n"
            "  \"icon\": \"package\",\n"
            "  \"title\": \"Fernwick is stopped.\",\n"
            "  \"detail\": \"Its background service isn't running, so this machine takes no jobs.\",\n"
            "  \"command\": null,\n"
            "  \"action\": {\n"
            "    \"fix\": \"start\",\n"
            "    \"label\": \"Start Fernwick\"\n"
            "  },\n"
            "  \"secondary\": null,\n"
            "  \"version\": \"0.36.1\",\n"
            "  \"more\": null,\n"
            "  \"dashboard\": \"http://127.0.0.1:8825/\",\n"
            "  \"tray\": \"Not connected\",\n"
            "  \"machine\": \"this machine\",\n"
            "  \"remote\": false\n"
            "}\n");
}

TEST_F(Headless, CheckStatesWithoutARunningDaemon) {
  struct Case {
    std::string config;  // empty: no config.json
    bool program;
    std::string kind, tray;
  } cases[] = {
      {"", true, "stopped", "Not set up"},
      {R"({"listen": "127.0.0.1:1"})", true, "stopped", "Not connected"},
      {R"({"listen": 8825})", true, "broken", "Needs attention"},
      {"{\"listen\": \"127.0.0.1:1\"}", false, "not-installed", "Fernwick is not installed"},
  };
  // When this reports a program, the case without a fake one is skipped, and the test then ends
  // skipped instead of passing silently.
  const auto system_program = testing::system_daemon_program();
  for (auto& c : cases) {
    if (!c.program && system_program) continue;  // skipped visibly below
    TempDir h;
    // An empty config in the table means no config.json at all.
    if (!c.config.empty()) testing::write_file(h / ".fernwick/config.json", c.config);
    if (c.program) testing::write_script(h / "bin/fernwick", "exit 0\n");
    // Each case gets a fresh home and PATH holds only its bin, so nothing from one case reaches
    // the next.
    auto r = testing::run_program(RunOptions{.args = {"--check"}, .env = {{"HOME", h.path()}, {"PATH", h / "bin"}}});
    EXPECT_EQ(r.status, 3) << c.config;
    EXPECT_NE(r.out.find("\"kind\": \"" + c.kind + "\""), std::string::npos) << c.config << r.out;
    EXPECT_NE(r.out.find("\"tray\": \"" + c.tray + "\""), std::string::npos) << c.config << r.out;
  }
  // Skipping after the loop lets the other cases run first.
  if (system_program) GTEST_SKIP() << "not-installed not checked: " << *system_program << " is installed";
}

TEST_F(Headless, CheckForAnUnreachableRememberedMachine) {
  // Port 1 on loopback, where nothing answers.
  remember("http://127.0.0.1:1", "box", "t");
  auto r = run({"--check"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("\"kind\": \"unreachable\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"tray\": \"Not connected\",\n  \"machine\": \"box (http://127.0.0.1:1)\",\n  \"remote\": true"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(daemon.requests().size(), 0u);  // no discovery for a remembered machine
}

TEST_F(Headless, PauseAndResumeSendTheTokenAfterTheProof) {
  // The status that --pause reads after its POST; the message printed below is built from it.
  daemon.set_status_body(R"({"host":"h","version":"1","mode":"draining","summary":[2,0,2,0,0]})");
  auto r = run({"--pause"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pausing \u00b7 finishing 2 jobs\n");
  ASSERT_EQ(daemon.count("POST", "/api/drain"), 1u);
  // Exactly one proof request goes out before the drain that carries the token.
  EXPECT_EQ(daemon.count("GET", "/api/local/proof"), 1u);
  for (auto& req : daemon.requests()) {
    if (req.path != "/api/drain") continue;
    ASSERT_GE(req.headers.size(), 2u);
    EXPECT_EQ(req.header("X-Fernwick-Request"), "1");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + kToken);
  }

  daemon.set_status_body(R"({"host":"h","version":"1","mode":"drained","summary":[2,2,0,0,0]})");
  // A 409 on resume exits 1, with the refusal text on stderr and nothing on stdout.
  daemon.set_reply("POST", "/api/resume", Reply{.status = 409, .body = R"({"error":"busy"})"});
  r = run({"--resume"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fernwick-desktop: fernwick refused (HTTP 409): busy\n");
  EXPECT_EQ(r.out, "");

  // The POST succeeds but the status that follows does not parse.
  daemon.set_status_body("{}");
  r = run({"--pause"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fernwick-desktop: unexpected /api/status response: missing field `host` at line 1 column 2\n");
}

TEST_F(Headless, AnImpostorNeverSeesTheToken) {
  // Each mode fails the proof in its own way; requests are cleared per mode so the drain count and
  // header check cover that run alone.
  for (auto mode : {ProofMode::Wrong, ProofMode::Uppercase, ProofMode::NotFound}) {
    daemon.clear_requests();
    daemon.set_proof_mode(mode);
    auto r = run({"--pause"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("fernwick-desktop: what answers there is not this user's Fernwick daemon ("))
        << r.err;
    EXPECT_EQ(daemon.count("POST", "/api/drain"), 0u);
    EXPECT_FALSE(any_authorization());
  }
  // Another user's daemon (a different machine id) gets neither the token nor a request for it.
  daemon.set_proof_mode(ProofMode::Right);
  daemon.set_machine_id("someone-else");
  daemon.clear_requests();
  auto r = run({"--pause"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fernwick desktop: the Fernwick at " + daemon.base() +
                       " is another user's (machine id someone-else); yours is not running\n"
                       "fernwick-desktop: the Fernwick at " + daemon.base() +
                       " is another user's (machine id someone-else); yours is not running\n");
  EXPECT_FALSE(any_authorization());
  // Against a daemon with another machine id, --check reports stopped and still sends no token.
  auto check = run({"--check"});
  EXPECT_EQ(check.status, 3);
  EXPECT_NE(check.out.find("\"kind\": \"stopped\""), std::string::npos) << check.out;
  EXPECT_FALSE(any_authorization());
}

TEST_F(Headless, ConnectChecksAddressAndTokenBeforeRemembering) {
  // Address checks come before token checks: the eighth row, with an empty token, still fails on
  // the scheme. The last row is matched only as a prefix because the connect error that follows
  // varies.
  struct Case { std::string address, token, err; } cases[] = {
      {"   ", kToken, "Enter the other machine's address."},
      {"ftp://myhost", kToken, "\"ftp://myhost\": use an http:// or https:// address"},
      {"http://myhost/ui", kToken, "\"http://myhost/ui\": give just the host and port, without a path"},
      {"http://me@myhost", kToken, "\"http://me@myhost\": give just the host and port"},
      {"myhost?x", kToken, "\"myhost?x\": give just the host and port"},
      {"myhost#", kToken, "\"myhost#\": give just the host and port"},
      {"myhost:99999", kToken, "myhost:99999 is not an address: invalid port number"},
      {"ftp://myhost", "", "\"ftp://myhost\": use an http:// or https:// address"},
      {"myhost", "", "Enter its admin token: run `fernwick admin-token` on that machine."},
      {"myhost", "tok\x01" "en", "That admin token has control characters in it; paste just the token."},
      {"127.0.0.1:1", kToken, "Nothing answers at http://127.0.0.1:1: "},
  };
  for (auto& c : cases) {
    auto r = run({"--connect", c.address}, c.token + "\n");
    EXPECT_EQ(r.status, 1) << c.address;
    EXPECT_TRUE(r.err.starts_with("fernwick-desktop: " + c.err)) << c.address << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No case may write settings, not even partway through.
  EXPECT_FALSE(testing::read_file(settings_path()));
}

TEST_F(Headless, ConnectJudgesTheTokenProbe) {
  const std::string base = daemon.base();
  // 400 and 404 lead to a saved remote; 403, 500, 200 and a 302 fail, and the 302 counts as the
  // same unexpected success as a 200.
  struct Case { Reply probe; std::string err; } cases[] = {
      {{.status = 403, .body = "{}"}, base + " refused that admin token. Run `fernwick admin-token` on it and paste what it prints."},
      {{.status = 500, .body = R"({"error":"db"})"}, "check the admin token with " + base + ": fernwick refused (HTTP 500): db"},
      {{.status = 200, .body = "{}"}, "check the admin token with " + base + ": the token check unexpectedly succeeded (HTTP 200)"},
      {{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}},
       "check the admin token with " + base + ": the token check unexpectedly succeeded (HTTP 302)"},
      {{.status = 400, .body = "{}"}, ""},
      {{.status = 404, .body = "{}"}, ""},
  };
  for (auto& c : cases) {
    daemon.set_reply("POST", "/api/slots/fernwick-desktop-check/recycle", c.probe);
    // The token is padded with spaces, yet the saved settings hold it without them.
    auto r = run({"--connect", "127.0.0.1:" + std::to_string(daemon.port())}, "  " + kToken + "  \n");
    // After a success the settings are removed so the next case starts without a remembered
    // machine.
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "now showing fakehost (" + base + ")\n");
      EXPECT_EQ(testing::read_file(settings_path()),
                "{\n  \"notifications\": true,\n  \"loginDefaultApplied\": false,\n  \"remote\": {\n    \"url\": \"" + base +
                    "\",\n    \"name\": \"fakehost\",\n    \"token\": \"" + kToken +
                    "\"\n  },\n  \"feedbackDeviceId\": null\n}");
      // The file holds the token, so its mode must be owner read and write only.
      EXPECT_EQ(testing::file_mode(settings_path()), 0600);
      ::unlink(settings_path().c_str());
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "fernwick-desktop: " + c.err + "\n");
      EXPECT_FALSE(testing::read_file(settings_path()));
    }
  }
  // A loopback address that fails the proof never receives the token.
  daemon.clear_requests();
  daemon.set_proof_mode(ProofMode::Wrong);
  // The token here has no trailing newline on stdin.
  auto r = run({"--connect", "localhost:" + std::to_string(daemon.port())}, kToken);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fernwick-desktop: check the admin token with http://localhost:" +
                                std::to_string(daemon.port()) + ": what answers there is not"))
      << r.err;
  EXPECT_FALSE(any_authorization());
}

TEST_F(Headless, RememberedMachineServesTheCommandsUntilDisconnect) {
  // The trailing slash in the URL still reaches the same daemon.
  remember(daemon.base() + "/", "fakehost", kToken);
  // The machine id differs from the one in HOME, yet --pause succeeds.
  daemon.set_machine_id("not-checked-for-a-remote");
  auto r = run({"--pause"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Remembered at an address of this machine: proven like this machine's
  // daemon, though no discovery runs for it.
  EXPECT_EQ(daemon.count("GET", "/api/local/proof"), 1u);
  EXPECT_EQ(daemon.count("GET", "/api/peer/identity"), 0u);

  r = run({"--disconnect"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "now showing this machine\n");
  EXPECT_EQ(testing::read_file(settings_path()),
            "{\n  \"notifications\": true,\n  \"loginDefaultApplied\": false,\n  \"remote\": null,\n"
            "  \"feedbackDeviceId\": null\n}");
  // The second --disconnect has nothing to forget and still exits 0.
  r = run({"--disconnect"});  // rewritten even when nothing is remembered
  EXPECT_EQ(r.status, 0);

  remember("not a url", "x", "t");
  r = run({"--check"});
  EXPECT_EQ(r.status, 3);
  // The quotes appear as \" because the message sits inside a JSON string.
  EXPECT_NE(r.out.find("the remembered machine's address \\\"not a url\\\" is bad: relative URL without a base"),
            std::string::npos)
      << r.out;
}

// A machine remembered at a loopback address is proven on every use: once
// the daemon that --connect checked has gone, whoever holds its port next
// gets no token from --pause.
TEST_F(Headless, ARememberedLoopbackMachineIsProvenOnEveryUse) {
  // Kept on the heap so it can be destroyed partway through, which frees its port.
  auto mine = std::make_unique<FakeDaemon>(testing::FakeDaemonOptions{.token = kToken, .machine_id = "abc"});
  ASSERT_TRUE(mine->ok()) << mine->error();
  const std::uint16_t port = mine->port();
  auto r = run({"--connect", "127.0.0.1:" + std::to_string(port)}, kToken + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"--pause"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mine->count("POST", "/api/drain"), 1u);

  mine.reset();
  // Same port and machine id but another token, so only the proof, which depends on the token,
  // tells this listener from the first.
  FakeDaemon next({.port = port, .token = "someone-elses-token-0123456789abcdef", .machine_id = "abc"});
  ASSERT_TRUE(next.ok()) << next.error();
  for (const std::string command : {"--pause", "--resume"}) {
    r = run({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(r.err.starts_with("fernwick-desktop: what answers there is not this user's Fernwick daemon ("))
        << command << ": " << r.err;
  }
  // No request to the newcomer carries the token's header, whatever its path.
  for (const auto& request : next.requests()) EXPECT_FALSE(request.header("Authorization")) << request.target;
}

// Other users' listeners on the daemon's port that take none of the
// program's connections to it (another loopback address, the other family)
// are no reason to call a running daemon broken.
TEST_F(Headless, ListenersThatTakeNoneOfOurConnectionsDoNotCount) {
  const std::string port = std::to_string(daemon.port());
  struct Case {
    const char* listen;  // the daemon's configured address
    std::vector<std::string> other;  // the other user's listener
  };
  const Case cases[] = {
      {"0.0.0.0", {"--host", "127.0.0.2"}},
      {"127.0.0.1", {"--ipv6"}},
  };
  for (const auto& c : cases) {
    // Without IPv6 loopback only that case is dropped; the test still runs the other.
    if (std::string(c.other.front()) == "--ipv6" && !testing::has_ipv6_loopback()) continue;
    std::vector<std::string> args = c.other;
    args.insert(args.end(), {"--port", port});
    testing::NobodyProcess other(FAKE_DAEMON_BINARY, args);
    // When the process could not run as the other user, the whole test is skipped.
    if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
    // A listener that never reports within 10 seconds fails this case only, and the loop moves on.
    if (!other.wait_line("listening on ", std::chrono::seconds(10))) {
      ADD_FAILURE() << c.listen << ": the other user's listener did not start";
      continue;
    }
    // Points this user's config at the fixture daemon's port on the case's address.
    testing::write_file(home / ".fernwick/config.json", R"({"listen": ")" + std::string(c.listen) + ":" + port + R"("})");
    auto r = run({"--check"});
    EXPECT_EQ(r.status, 0) << c.listen << ": " << r.out << r.err;
  }
}

// A machine remembered at a loopback address is this machine's port: when
// another user holds it, the state says so and nothing is sent there.
TEST_F(Headless, ARememberedLoopbackMachineHeldByAnotherUserIsNamed) {
  testing::SharedTempDir shared;
  // Port 0 lets the system choose; the chosen port is read from the text after the last colon of
  // the "listening on" line.
  testing::NobodyProcess other(FAKE_DAEMON_BINARY, {"--port", "0", "--log", shared / "log"});
  if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
  auto line = other.wait_line("listening on ", std::chrono::seconds(10));
  ASSERT_TRUE(line);
  const std::string port = line->substr(line->rfind(':') + 1);
  remember("http://127.0.0.1:" + port, "box", kToken);
  auto r = run({"--check"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("another user (uid 65534) holds port " + port + " on this machine"), std::string::npos) << r.out;
  // An empty log, or none at all, means no request reached the other user.
  EXPECT_EQ(testing::read_file(shared / "log").value_or(""), "") << "a request reached the other user's listener";
}

// A daemon configured at an address of this machine other than loopback is
// challenged like one on loopback: once it is gone, another user's listener
// there gets no token.
TEST_F(Headless, ADaemonAtALanAddressOfThisMachineGetsTheTokenOnlyAfterItsProof) {
  auto lan = testing::lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no address besides loopback";
  auto mine = std::make_unique<FakeDaemon>(testing::FakeDaemonOptions{.host = *lan, .token = kToken, .machine_id = "abc"});
  ASSERT_TRUE(mine->ok()) << mine->error();
  const std::uint16_t port = mine->port();
  // Rewrites HOME so the program's daemon is the one on the LAN address.
  testing::write_daemon_home(home.path(), *mine, kToken, "abc");
  auto r = run({"--pause"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mine->count("GET", "/api/local/proof"), 1u) << "the token went without a challenge";
  mine.reset();

  testing::SharedTempDir shared;
  // The newcomer has the same address, port and machine id but another token, and it logs every
  // request to a directory both users can write.
  testing::NobodyProcess other(FAKE_DAEMON_BINARY, {"--host", *lan, "--port", std::to_string(port), "--token",
                                                    "someone-elses-token-0123456789abcdef", "--machine-id", "abc",
                                                    "--log", shared / "log"});
  if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
  ASSERT_TRUE(other.wait_line("listening on ", std::chrono::seconds(10)));
  for (const std::string command : {"--pause", "--resume"}) {
    r = run({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("another user (uid 65534) holds port " + std::to_string(port) + " on this machine"),
              std::string::npos)
        << command << ": " << r.err;
  }
  // The token must appear nowhere in what the other user's listener logged.
  EXPECT_EQ(testing::read_file(shared / "log").value_or("").find(kToken), std::string::npos);
}

// What a terminal must never receive from a daemon: escape sequences (ESC,
// BEL, the C1 CSI) that move the cursor, clear the screen or retitle it.
bool has_terminal_controls(const std::string& s) {
  // The last search is the two-byte UTF-8 form of U+009B.
  return s.find('\x1b') != std::string::npos || s.find('\x07') != std::string::npos ||
         s.find("\xc2\x9b") != std::string::npos;
}

TEST_F(Headless, DaemonTextsReachTheTerminalEscapedAndCut) {
  // A listener whose identity answer is an escape sequence and a megabyte
  // of text: each command shows it escaped, in lines of bounded length.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
  // 1 << 20 is 1,048,576 bytes of 'x' after the escape sequences.
  daemon.set_reply("GET", "/api/peer/identity", Reply{.body = hostile + std::string(1 << 20, 'x')});
  for (std::string command : {"--check", "--pause", "--diagnostics"}) {
    auto r = run({command});
    EXPECT_FALSE(has_terminal_controls(r.err)) << command;
    EXPECT_FALSE(has_terminal_controls(r.out)) << command;
    EXPECT_NE(r.err.find("/api/peer/identity: no id in \\u{1b}]0;owned\\u{7}\\u{1b}[2Jxxx"), std::string::npos)
        << command << ": " << r.err.substr(0, 300);
    // Each newline-terminated stderr line must stay under 4200 bytes.
    for (std::size_t start = 0, end; start < r.err.size(); start = end + 1) {
      end = r.err.find('\n', start);
      EXPECT_LT(end - start, 4200u) << command;
    }
    // Stdout stays under 64 KiB, although the reply was over a megabyte.
    EXPECT_LT(r.out.size(), 64u * 1024) << command;
  }
  // Later steps get the default identity again.
  daemon.clear_reply("GET", "/api/peer/identity");

  // A refusal's text in the fatal message.
  daemon.set_reply("POST", "/api/drain", Reply{.status = 500, .body = R"({"error":"\u001b[31mred\u009b"})"});
  auto r = run({"--pause"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fernwick-desktop: fernwick refused (HTTP 500): \\u{1b}[31mred\\u{9b}\n");

  // The host name --connect prints, and later shows through --check and
  // --diagnostics; settings.json keeps it as the daemon gave it.
  daemon.set_status_body(
      R"({"host":"evil\u001b]0;x\u0007\u009b31m\nname","version":"1","mode":"active","summary":[1,0,1,0,0]})");
  r = run({"--connect", daemon.base()}, kToken + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The newline in the name is printed as \n, so the name stays on one line.
  EXPECT_EQ(r.out, "now showing evil\\u{1b}]0;x\\u{7}\\u{9b}31m\\nname (" + daemon.base() + ")\n");
  EXPECT_NE(testing::read_file(settings_path()).value_or("").find(R"("name": "evil\u001b]0;x\u0007\u009b31m\nname")"),
            std::string::npos);
  r = run({"--check"});
  EXPECT_FALSE(has_terminal_controls(r.out)) << r.out;
  EXPECT_NE(r.out.find(R"("machine": "evil\u001b]0;x\u0007\u009b31m\nname ()" + daemon.base() + ")\""),
            std::string::npos)
      << r.out;
  r = run({"--diagnostics"});
  EXPECT_FALSE(has_terminal_controls(r.out)) << r.out;
  // Here the name's newline is kept as a real line break, while its control characters are still
  // escaped.
  EXPECT_NE(r.out.find("Showing: evil\\u{1b}]0;x\\u{7}\\u{9b}31m\nname"), std::string::npos) << r.out;
}

// This machine's daemon configured as "localhost:PORT": a name that reaches
// both loopback families, where another user may listen on the family the
// daemon does not use. Each address that answers must pass the proof on its
// own, and the token goes only to one that did.
TEST_F(Headless, PauseAndResumeByNameSendTheTokenOnlyWhereTheProofPassed) {
  using testing::Role;
  struct Case {
    std::string name;
    Role v4, v6;
    bool passes;
  } cases[] = {
      {"daemon on 127.0.0.1, squatter on [::1]", Role::Daemon, Role::Squatter, false},
      {"daemon on [::1], squatter on 127.0.0.1", Role::Squatter, Role::Daemon, false},
      {"daemon on both families", Role::Daemon, Role::Daemon, true},
  };
  for (const auto& c : cases) {
    // Empty when there is no IPv6 loopback; otherwise one port on both families, with a listener
    // of the given role on each.
    auto pair = testing::loopback_pair(c.v4, c.v6, kToken, "abc");
    if (!pair) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const std::string port = std::to_string(pair->port);
    // The name localhost reaches both families, so each answering address must pass the proof on
    // its own.
    testing::write_file(home / ".fernwick/config.json", R"({"listen": "localhost:)" + port + R"("})");
    for (const std::string command : {"--pause", "--resume"}) {
      auto r = run({command});
      if (c.passes) {
        EXPECT_EQ(r.status, 0) << c.name << " " << command << ": " << r.err;
      } else {
        EXPECT_EQ(r.status, 1) << c.name << " " << command;
        EXPECT_TRUE(r.err.starts_with("fernwick-desktop: what answers there is not this user's Fernwick daemon ("))
            << c.name << " " << command << ": " << r.err;
      }
    }
    if (!c.passes) {
      // Nor does the token check of --connect send it there.
      auto r = run({"--connect", "localhost:" + port}, kToken + "\n");
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_TRUE(r.err.starts_with("fernwick-desktop: check the admin token with http://localhost:" + port +
                                    ": what answers there is not"))
          << c.name << ": " << r.err;
      EXPECT_FALSE(testing::read_file(settings_path())) << c.name;
    }
    // Counts drains and resumes on daemon listeners only; squatters must have seen neither the
    // token nor the request header.
    std::size_t drains = 0, resumes = 0;
    for (auto [role, listener] : {std::pair{c.v4, pair->v4.get()}, std::pair{c.v6, pair->v6.get()}}) {
      if (role == Role::Daemon) {
        drains += listener->count("POST", "/api/drain");
        resumes += listener->count("POST", "/api/resume");
        continue;
      }
      for (const auto& req : listener->requests())
        EXPECT_FALSE(req.header("Authorization") || req.header("X-Fernwick-Request")) << c.name << ": " << req.target;
    }
    // In the passing case each command reaches just one of the two daemons, so together they see
    // exactly one drain and one resume.
    EXPECT_EQ(drains, c.passes ? 1u : 0u) << c.name;
    EXPECT_EQ(resumes, c.passes ? 1u : 0u) << c.name;
  }
}

// A listener that takes the name's other address while the proof runs gets
// no token: the post goes to the address that passed, not to whichever the
// name reaches first on a new connection.
TEST_F(Headless, AListenerThatAppearsDuringTheProofNeverSeesTheToken) {
  auto pair = testing::loopback_pair(testing::Role::Nothing, testing::Role::Nothing, kToken, "abc");
  if (!pair) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::uint16_t port = pair->port;
  // The proof is bound to this address, so only the IPv6 listener's answer can pass.
  const std::string own = "[::1]:" + std::to_string(port);
  std::mutex mu;
  std::unique_ptr<FakeDaemon> squatter;  // destroyed after the daemon, whose thread makes it
  // Runs on the daemon's thread; the first proof request starts the squatter on IPv4 loopback,
  // under mu because the test thread reads it afterwards.
  auto answer_then_squat = [&](const testing::Request& r) -> std::optional<Reply> {
    // Returning nullopt leaves every other path to the daemon's usual replies.
    if (r.path != "/api/local/proof") return std::nullopt;
    {
      std::lock_guard lock(mu);
      if (!squatter) squatter = testing::loopback_listener(testing::Role::Squatter, false, port, kToken, "abc");
    }
    // A missing nonce gives an empty one, and then the proof does not match.
    auto nonce = testing::query_param(r.query, "nonce").value_or("");
    // The daemon closes this connection: nothing kept from the proof decides where the token goes.
    return Reply{.body = R"({"proof":")" + testing::local_proof(kToken, nonce, own) + R"("})",
                 .headers = {{"Connection", "close"}}};
  };
  // Listens only on [::1], with the responder above.
  FakeDaemon v6({.ipv6 = true, .port = port, .token = kToken, .machine_id = "abc", .respond = answer_then_squat});
  ASSERT_TRUE(v6.ok()) << v6.error();
  testing::write_file(home / ".fernwick/config.json", R"({"listen": "localhost:)" + std::to_string(port) + R"("})");

  auto r = run({"--pause"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(v6.count("POST", "/api/drain"), 1u);
  // Locked because the daemon's thread wrote squatter.
  std::lock_guard lock(mu);
  // A missing squatter means no proof request was made, and nothing else here would hold.
  ASSERT_TRUE(squatter && squatter->ok());
  for (const auto& req : squatter->requests())
    EXPECT_FALSE(req.header("Authorization") || req.header("X-Fernwick-Request")) << req.target;
}

}  // namespace
}  // namespace fernwick_desktop
