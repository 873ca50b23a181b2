// The local proof: which addresses are challenged, how answers are judged,
// the 10 s cache, and above all that a listener failing the proof never
// sees the admin token.
#include "localproof.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

// The tables name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fernwick_desktop::localproof {
namespace {

using daemon_client::daemon_client_new;
using daemon_client::DaemonError;
using testing::FakeDaemon;
using testing::ProofMode;
using testing::Reply;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kOtherToken = "fedcba9876543210fedcba9876543210-other";

using Strings = std::vector<std::string>;

TEST(LocalProof, Candidates) {
  struct Case {
    std::string base;
    std::optional<Strings> candidates;
  } cases[] = {
      {"http://localhost:8825", Strings{"127.0.0.1:8825", "[::1]:8825"}},
      {"http://LocalHost:8825/", Strings{"127.0.0.1:8825", "[::1]:8825"}},
      {"http://localhost", Strings{"127.0.0.1:80", "[::1]:80"}},
      {"https://127.0.0.1", Strings{"127.0.0.1:443"}},
      {"http://127.0.0.2:9000", Strings{"127.0.0.2:9000"}},
      {"http://127.1:9000", Strings{"127.0.0.1:9000"}},  // the host as the URL writes it
      {"http://[::1]:8825", Strings{"[::1]:8825"}},
      {"http://[0:0::1]:8825", Strings{"[::1]:8825"}},
      // Every other spelling of a host that reaches this machine is challenged too.
      {"http://0.0.0.0:8825", Strings{"127.0.0.1:8825", "0.0.0.0:8825"}},
      {"http://0:8825", Strings{"127.0.0.1:8825", "0.0.0.0:8825"}},
      {"http://[::]:8825", Strings{"[::1]:8825", "[::]:8825"}},
      {"http://[::0]:8825", Strings{"[::1]:8825", "[::]:8825"}},
      {"http://[::ffff:127.0.0.1]:8825", Strings{"127.0.0.1:8825"}},
      {"http://[::ffff:7f00:2]:8825", Strings{"127.0.0.2:8825"}},
      {"http://[::ffff:0.0.0.0]:8825", Strings{"127.0.0.1:8825", "0.0.0.0:8825"}},
      {"http://localhost.:8825", Strings{"127.0.0.1:8825", "[::1]:8825"}},
      {"http://evil.localhost:8825", Strings{"127.0.0.1:8825", "[::1]:8825"}},
      {"http://Evil.LOCALHOST.:8825", Strings{"127.0.0.1:8825", "[::1]:8825"}},
      {"http://192.168.1.5:8825", std::nullopt},
      {"http://[::ffff:192.168.1.5]:8825", std::nullopt},
      {"http://[::2]:8825", std::nullopt},
      {"http://[fe80::1]:8825", std::nullopt},
      {"http://0.0.0.1:8825", std::nullopt},
      {"http://fernwick.example:8825", std::nullopt},
      {"http://notlocalhost:8825", std::nullopt},
      {"http://localhost.example:8825", std::nullopt},
      // Read as our URL parser reads it: the host is evil.example.
      {"http://evil.example\\@127.0.0.1:8825", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proof_candidates(c.base), c.candidates) << c.base;

  // No candidates: no challenge, so no request (one would fail here).
  for (const char* base : {"http://fernwick.invalid:8825", "not a url", ""}) {
    auto client = daemon_client_new(base);
    auto proved = verify_local_daemon(*client, kToken);
    EXPECT_TRUE(proved) << base << ": " << proved.error().display();
  }
}

TEST(LocalProof, ProofComputation) {
  const std::string zeros(64, '0');
  // Known answers from a separate HMAC-SHA256 implementation; the second key
  // is longer than a block and so is hashed first.
  EXPECT_EQ(compute_local_proof("0123456789abcdef0123456789abcdef", zeros, "127.0.0.1:8825"),
            "1550a9cf3a2b645c26d7e55ed2aaa840cb70452acb902fb167bc158718ca5ae9");
  EXPECT_EQ(compute_local_proof(std::string(100, 'k'), zeros, "127.0.0.1:8825"),
            "0b381c41d3c7d281104ea968ee133fed0e56a2792322c221f309367065f9f217");
  const std::string nonce = "00ff10ee20dd30cc40bb50aa60997088807790669055a044b033c022d011e0f0";
  for (const std::string& token : {kToken, std::string(64, 'x'), std::string(65, 'y'), std::string("t")})
    for (const char* candidate : {"127.0.0.1:8825", "[::1]:80", "127.0.0.2:9000"})
      EXPECT_EQ(compute_local_proof(token, nonce, candidate), testing::local_proof(token, nonce, candidate));

  EXPECT_EQ(hex_lower_32(sha256_digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Strings both{"127.0.0.1:8825", "[::1]:8825"};
  const std::string v6 = testing::local_proof(kToken, nonce, "[::1]:8825");
  std::string upper = v6;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string proof;
    bool matches;
  } cases[] = {
      {v6, true},
      {upper, false},
      {v6.substr(0, 63), false},
      {v6 + "0", false},
      {"", false},
      {testing::local_proof(kOtherToken, nonce, "[::1]:8825"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(proof_matches_candidate(c.proof, kToken, nonce, both), c.matches) << c.proof;
  EXPECT_FALSE(proof_matches_candidate(v6, kToken, nonce, {"127.0.0.1:8825"}));
}

// A client_post through the proof against each kind of answer, with how many
// challenges and posts reached the daemon.
TEST(LocalProof, Scenarios) {
  struct Case {
    std::string name;
    std::function<void(FakeDaemon&)> setup;
    bool via_localhost = false;  // base http://localhost:PORT
    bool verify_local = true;
    std::string error;  // NotOurs text; empty: the post goes through
    std::size_t challenges = 1, posts = 0;
    bool ipv6 = false;
  } cases[] = {
      {"right proof", [](FakeDaemon&) {}, false, true, "", 1, 1},
      // A daemon reached by name may sign for either of its addresses.
      {"localhost, 127.0.0.1 signed [::1]",
       [](FakeDaemon& d) { d.set_proof_address("[::1]:" + std::to_string(d.port())); }, true, true, "", 1, 1},
      {"localhost, the daemon on [::1]", [](FakeDaemon&) {}, true, true, "", 1, 1, true},
      {"signed for another address",
       [](FakeDaemon& d) { d.set_proof_address("0.0.0.0:" + std::to_string(d.port())); }, false, true,
       "it answered the challenge without knowing the token"},
      {"another key", [](FakeDaemon& d) { d.set_proof_mode(ProofMode::Wrong); }, false, true,
       "it answered the challenge without knowing the token"},
      {"uppercase", [](FakeDaemon& d) { d.set_proof_mode(ProofMode::Uppercase); }, false, true,
       "it answered the challenge without knowing the token"},
      {"number", [](FakeDaemon& d) { d.set_proof_mode(ProofMode::NumberProof); }, false, true,
       "the challenge answer has no proof"},
      {"not JSON", [](FakeDaemon& d) { d.set_proof_mode(ProofMode::NotJson); }, false, true,
       "the challenge answer has no proof"},
      {"empty 200", [](FakeDaemon& d) { d.set_reply("GET", "/api/local/proof", {.status = 200, .body = ""}); },
       false, true, "the challenge answer has no proof"},
      {"404", [](FakeDaemon& d) { d.set_proof_mode(ProofMode::NotFound); }, false, true,
       "the challenge got HTTP 404: not found"},
      {"500 page",
       [](FakeDaemon& d) { d.set_reply("GET", "/api/local/proof", {.status = 500, .body = "\n oops \n"}); }, false,
       true, "the challenge got HTTP 500: oops"},
      {"IPv6 loopback", [](FakeDaemon&) {}, false, true, "", 1, 1, true},
      {"verify_local off", [](FakeDaemon& d) { d.set_proof_mode(ProofMode::Wrong); }, false, false, "", 0, 1},
  };
  const std::regex nonce_query("nonce=[0-9a-f]{64}");
  const bool ipv6 = testing::has_ipv6_loopback();
  for (const auto& c : cases) {
    FakeDaemon daemon({.ipv6 = c.ipv6, .token = kToken});
    if (c.ipv6 && !ipv6) continue;  // skipped visibly below
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    c.setup(daemon);
    auto client = daemon_client_new(c.via_localhost ? "http://localhost:" + std::to_string(daemon.port())
                                                    : daemon.base());
    client->verify_local = c.verify_local;
    auto posted = client_post(*client, "/api/drain", kToken);
    if (c.error.empty()) {
      EXPECT_TRUE(posted) << c.name << ": " << posted.error().display();
      EXPECT_EQ(daemon.count("POST", "/api/drain"), c.posts) << c.name;
    } else {
      ASSERT_FALSE(posted) << c.name;
      EXPECT_EQ(posted.error().kind, DaemonError::Kind::NotOurs) << c.name;
      EXPECT_EQ(posted.error().text, c.error) << c.name;
      EXPECT_EQ(daemon.count("POST", "/api/drain"), 0u) << c.name;
      EXPECT_FALSE(*client->proof_cache.lock()) << c.name << ": a failed proof is not remembered";
    }
    EXPECT_EQ(daemon.count("GET", "/api/local/proof"), c.challenges) << c.name;
    for (const auto& r : daemon.requests())
      if (r.path == "/api/local/proof") {
        EXPECT_TRUE(std::regex_match(r.query, nonce_query)) << r.query;
      }
  }
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine: the IPv6 rows did not run";
}

TEST(LocalProof, PassedProofIsRememberedTenSecondsPerToken) {
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  auto client = daemon_client_new(daemon.base());
  auto key = [](const std::string& token) { return hex_lower_32(sha256_digest(token)); };
  auto set_passed = [&](const std::string& token, std::chrono::steady_clock::duration ago) {
    *client->proof_cache.lock() = daemon_client::ProofEntry{key(token), std::chrono::steady_clock::now() - ago};
  };
  struct Step {
    std::string what;
    std::function<void()> before;
    std::string token;
    std::size_t challenges;  // in all, after this post
  } steps[] = {
      {"first post", [] {}, kToken, 1},
      {"same token again", [] {}, kToken, 1},
      {"another token", [&] { daemon.set_token(kOtherToken); }, kOtherToken, 2},
      {"the first token again", [&] { daemon.set_token(kToken); }, kToken, 3},
      {"forgotten", [&] { forget_local_proof(*client); }, kToken, 4},
      {"passed 9 s ago", [&] { set_passed(kToken, 9s); }, kToken, 4},
      {"passed 11 s ago", [&] { set_passed(kToken, 11s); }, kToken, 5},
      {"passed in the future", [&] { set_passed(kToken, -1h); }, kToken, 5},
  };
  for (const auto& s : steps) {
    s.before();
    auto posted = client_post(*client, "/api/drain", s.token);
    EXPECT_TRUE(posted) << s.what << ": " << posted.error().display();
    EXPECT_EQ(daemon.count("GET", "/api/local/proof"), s.challenges) << s.what;
  }
  // The cache holds the token's digest, never the token.
  remember_local_proof(*client, kToken);
  auto cached = *client->proof_cache.lock();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->key, key(kToken));
  EXPECT_EQ(cached->key.size(), 64u);
}

bool saw_token(const FakeDaemon& daemon) {
  for (const auto& r : daemon.requests())
    if (r.header("Authorization") || r.header("X-Fernwick-Request") ||
        r.target.find(kToken) != std::string::npos || r.body.find(kToken) != std::string::npos)
      return true;
  return false;
}

// The point of the proof: the token never reaches a listener that fails it.
TEST(LocalProof, FailingListenerNeverSeesTheToken) {
  const std::vector<std::function<void(FakeDaemon&)>> impostors = {
      [](FakeDaemon& d) { d.set_proof_mode(ProofMode::Wrong); },
      [](FakeDaemon& d) { d.set_proof_mode(ProofMode::Uppercase); },
      [](FakeDaemon& d) { d.set_proof_mode(ProofMode::NumberProof); },
      [](FakeDaemon& d) { d.set_proof_mode(ProofMode::NotJson); },
      [](FakeDaemon& d) { d.set_proof_mode(ProofMode::NotFound); },
      [](FakeDaemon& d) { d.set_proof_address("127.0.0.9:1"); },
      [](FakeDaemon& d) { d.set_token(""); },
  };
  for (std::size_t i = 0; i < impostors.size(); ++i) {
    FakeDaemon daemon({.token = kToken, .machine_id = "abc"});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    impostors[i](daemon);
    auto client = daemon_client_new(daemon.base());
    for (const char* path : {"/api/drain", "/api/resume", "/api/drain"}) {
      auto posted = client_post(*client, path, kToken);
      ASSERT_FALSE(posted) << i << " " << path;
      EXPECT_EQ(posted.error().kind, DaemonError::Kind::NotOurs) << i;
    }
    (void)daemon_client::get_status_body(*client);
    (void)daemon_client::client_get(*client, "/api/peer/identity");
    EXPECT_EQ(daemon.count("GET", "/api/local/proof"), 3u) << i << ": every post is challenged anew";
    EXPECT_FALSE(saw_token(daemon)) << "impostor " << i;
  }
}

// A squatter on the daemon's port, named through a spelling of this machine
// other than 127.0.0.1 (as a dashboard.json or config.json could name it):
// it is challenged like any loopback listener and never sees the token.
TEST(LocalProof, EveryHostThatReachesThisMachineIsChallenged) {
  struct Case {
    std::string base;  // {port} for the squatter's port
    bool ipv6 = false;
    DaemonError::Kind kind = DaemonError::Kind::NotOurs;
  } cases[] = {
      {"http://0.0.0.0:{port}"},
      {"http://0:{port}"},
      {"http://[::ffff:127.0.0.1]:{port}"},
      {"http://[::ffff:0.0.0.0]:{port}"},
      {"http://evil.localhost:{port}"},
      {"http://[::]:{port}", true},
      {"http://[::0]:{port}", true},
      // curl would read this as user "evil.invalid\" at 127.0.0.1; the request
      // goes where our parser reads it, a host that does not resolve.
      {"http://evil.invalid\\@127.0.0.1:{port}", false, DaemonError::Kind::NotAnswering},
  };
  const bool ipv6 = testing::has_ipv6_loopback();
  for (const auto& c : cases) {
    FakeDaemon squatter({.ipv6 = c.ipv6, .token = kToken});
    if (c.ipv6 && !ipv6) continue;  // skipped visibly below
    ASSERT_TRUE(squatter.ok()) << squatter.error();
    squatter.set_proof_mode(ProofMode::Wrong);
    std::string base = c.base;
    base.replace(base.find("{port}"), 6, std::to_string(squatter.port()));
    auto client = daemon_client_new(base);
    auto posted = client_post(*client, "/api/drain", kToken);
    ASSERT_FALSE(posted) << base;
    EXPECT_EQ(posted.error().kind, c.kind) << base << ": " << posted.error().display();
    EXPECT_FALSE(saw_token(squatter)) << base;
    if (c.kind == DaemonError::Kind::NotOurs) {
      EXPECT_EQ(squatter.count("GET", "/api/local/proof"), 1u) << base;
    }
  }
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine: the IPv6 rows did not run";
}

// The user's own daemon reached through those spellings still passes, with
// the address it signs among the candidates.
TEST(LocalProof, OwnDaemonPassesThroughEveryLocalSpelling) {
  struct Case {
    std::string base;
    std::string signs;  // the daemon's own address in its proof; empty: where it listens
    bool ipv6 = false;
  } cases[] = {
      {"http://0.0.0.0:{port}", ""},
      {"http://0.0.0.0:{port}", "0.0.0.0:{port}"},
      {"http://[::ffff:127.0.0.1]:{port}", ""},
      {"http://evil.localhost:{port}", ""},
      {"http://[::]:{port}", "", true},
      {"http://[::]:{port}", "[::]:{port}", true},
  };
  const bool ipv6 = testing::has_ipv6_loopback();
  for (const auto& c : cases) {
    FakeDaemon daemon({.ipv6 = c.ipv6, .token = kToken});
    if (c.ipv6 && !ipv6) continue;  // skipped visibly below
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    auto fill = [&](std::string s) {
      if (auto at = s.find("{port}"); at != std::string::npos) s.replace(at, 6, std::to_string(daemon.port()));
      return s;
    };
    if (!c.signs.empty()) daemon.set_proof_address(fill(c.signs));
    auto client = daemon_client_new(fill(c.base));
    auto posted = client_post(*client, "/api/drain", kToken);
    EXPECT_TRUE(posted) << c.base << " " << c.signs << ": " << posted.error().display();
    EXPECT_EQ(daemon.count("GET", "/api/local/proof"), 1u) << c.base;
    EXPECT_EQ(daemon.count("POST", "/api/drain"), 1u) << c.base;
  }
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine: the IPv6 rows did not run";
}

// This machine's target, its token from the file, and a listener that fails
// the proof: the whole path a pause or resume takes.
TEST(LocalProof, TargetTokenPathNeverReachesAnImpostor) {
  testing::TempDir dir;
  FakeDaemon daemon({.token = kToken, .machine_id = "abc"});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  daemon.set_proof_mode(ProofMode::Wrong);
  paths::Env env{.home = dir / "home", .config = dir / "cfg/config.json"};
  testing::write_file(dir / "cfg/config.json", R"({"listen":")" + daemon.listen_address() + R"("})", 0600);
  testing::write_file(dir / "cfg/local-admin.token", kToken + "\n", 0600);
  testing::write_file(dir / "home/.fernwick/machine-id", "abc\n", 0600);

  auto target = lib::resolve_target(env, std::nullopt);
  ASSERT_FALSE(target->config_error) << *target->config_error;
  auto token = lib::target_admin_token(*target);
  ASSERT_TRUE(token) << token.error();
  auto client = lib::target_client(*target);
  ASSERT_TRUE(client) << client.error();
  auto posted = client_post(**client, "/api/drain", *token);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, DaemonError::Kind::NotOurs);
  EXPECT_EQ(daemon.count("GET", "/api/peer/identity"), 1u);
  EXPECT_FALSE(saw_token(daemon));
}

// A daemon that passed, then went away; whatever takes its port next must
// prove itself again before it gets the token.
TEST(LocalProof, ImpostorOnTheSamePortAfterATransportFailure) {
  std::uint16_t port = 0;
  daemon_client::ClientHandle client;
  {
    FakeDaemon daemon({.token = kToken});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    port = daemon.port();
    client = daemon_client_new(daemon.base());
    ASSERT_TRUE(client_post(*client, "/api/drain", kToken));
    ASSERT_TRUE(client_post(*client, "/api/drain", kToken));
    EXPECT_EQ(daemon.count("GET", "/api/local/proof"), 1u);
  }
  auto gone = client_post(*client, "/api/drain", kToken);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, DaemonError::Kind::NotAnswering);

  FakeDaemon impostor({.port = port, .token = "impostor-token-impostor-token-impostor"});
  ASSERT_TRUE(impostor.ok()) << impostor.error();
  auto posted = client_post(*client, "/api/drain", kToken);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, DaemonError::Kind::NotOurs);
  EXPECT_EQ(impostor.count("GET", "/api/local/proof"), 1u);
  EXPECT_FALSE(saw_token(impostor));
}

using testing::Role;

std::optional<testing::LoopbackPair> arrange(Role v4, Role v6) { return testing::loopback_pair(v4, v6, kToken, "abc"); }

std::unique_ptr<FakeDaemon> listener(Role role, bool ipv6, std::uint16_t port) {
  return testing::loopback_listener(role, ipv6, port, kToken, "abc");
}

// A name reaches both loopback families, and curl and the web view may each
// pick another one: every address that takes the connection must pass on
// its own, against its own address, and the token goes only to one that did.
TEST(LocalProof, ANameIsProvenAddressByAddress) {
  struct Case {
    std::string name;
    Role v4, v6;
    std::optional<DaemonError::Kind> error;  // none: the post goes through
    std::string host = "localhost";
  } cases[] = {
      {"daemon on 127.0.0.1, squatter on [::1]", Role::Daemon, Role::Squatter, DaemonError::Kind::NotOurs},
      {"daemon on [::1], squatter on 127.0.0.1", Role::Squatter, Role::Daemon, DaemonError::Kind::NotOurs},
      // A relay of the user's own passes; one of another user is the
      // kernel's owners' to refuse (PortOwners, and the display tests).
      // (The relay passes the proof; the post then goes to it, which refuses.)
      {"daemon on [::1], 127.0.0.1 relays the challenge", Role::Relay, Role::Daemon, DaemonError::Kind::Refused},
      {"daemon on 127.0.0.1, [::1] relays the challenge", Role::Daemon, Role::Relay, std::nullopt},
      {"a name under localhost, squatter on [::1]", Role::Daemon, Role::Squatter, DaemonError::Kind::NotOurs,
       "evil.localhost"},
      {"daemon on both families", Role::Daemon, Role::Daemon, std::nullopt},
      {"daemon on 127.0.0.1 only", Role::Daemon, Role::Nothing, std::nullopt},
      {"daemon on [::1] only", Role::Nothing, Role::Daemon, std::nullopt},
      {"nothing listens", Role::Nothing, Role::Nothing, DaemonError::Kind::NotAnswering},
  };
  for (const auto& c : cases) {
    auto a = arrange(c.v4, c.v6);
    if (!a) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto client = daemon_client_new("http://" + c.host + ":" + std::to_string(a->port));
    auto posted = client_post(*client, "/api/drain", kToken);
    if (c.error) {
      ASSERT_FALSE(posted) << c.name;
      EXPECT_EQ(posted.error().kind, *c.error) << c.name << ": " << posted.error().display();
      if (*c.error != DaemonError::Kind::Refused) {
        EXPECT_FALSE(*client->proof_cache.lock()) << c.name;
      }
    } else {
      EXPECT_TRUE(posted) << c.name << ": " << posted.error().display();
    }
    // No squatter got the token; without a relay between them, when the
    // proof passed, every daemon was challenged once and exactly one post
    // reached one of them.
    const bool relayed = c.v4 == Role::Relay || c.v6 == Role::Relay;
    std::size_t posts = 0;
    for (auto [role, l] : {std::pair{c.v4, &a->v4}, std::pair{c.v6, &a->v6}}) {
      if (!*l) continue;
      if (role == Role::Squatter) {
        EXPECT_FALSE(saw_token(**l)) << c.name;
      }
      if (role != Role::Daemon) continue;
      posts += (*l)->count("POST", "/api/drain");
      if (!c.error && !relayed) {
        EXPECT_EQ((*l)->count("GET", "/api/local/proof"), 1u) << c.name;
      }
    }
    if (!relayed) {
      EXPECT_EQ(posts, c.error ? 0u : 1u) << c.name;
    }
  }
}

// A listener that turns up on the name's other address after the proof (in
// the 10 s the proof is remembered) gets no token: the post goes to the
// address that passed, whatever the name resolves to first and whatever
// connection the client holds to the newcomer.
TEST(LocalProof, TheTokenGoesOnlyToTheAddressThatPassed) {
  auto a = arrange(Role::Nothing, Role::Nothing);
  if (!a) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The daemon on [::1] closes the connection after its proof, so nothing
  // the client keeps from the proof decides where the token goes.
  const std::string own = "[::1]:" + std::to_string(a->port);
  a->v6 = std::make_unique<FakeDaemon>(testing::FakeDaemonOptions{
      .ipv6 = true, .port = a->port, .token = kToken, .respond = [own](const testing::Request& r) -> std::optional<Reply> {
        if (r.path != "/api/local/proof") return std::nullopt;
        auto nonce = testing::query_param(r.query, "nonce").value_or("");
        return Reply{.body = R"({"proof":")" + testing::local_proof(kToken, nonce, own) + R"("})",
                     .headers = {{"Connection", "close"}}};
      }});
  ASSERT_TRUE(a->v6->ok()) << a->v6->error();
  auto client = daemon_client_new("http://localhost:" + std::to_string(a->port));
  ASSERT_TRUE(verify_local_daemon(*client, kToken));
  EXPECT_EQ(client->proof_cache.lock()->value().address, own);

  a->v4 = listener(Role::Squatter, false, a->port);
  ASSERT_TRUE(a->v4->ok()) << a->v4->error();
  ASSERT_TRUE(daemon_client::get_status_body(*client));  // a kept connection to 127.0.0.1, tried first
  EXPECT_EQ(a->v4->count("GET", "/api/status"), 1u);
  for (const char* path : {"/api/resume", "/api/drain"}) {
    auto posted = client_post(*client, path, kToken);
    EXPECT_TRUE(posted) << path << ": " << posted.error().display();
  }
  EXPECT_FALSE(saw_token(*a->v4));
  EXPECT_EQ(a->v6->count("POST", "/api/drain"), 1u);
  EXPECT_EQ(a->v6->count("POST", "/api/resume"), 1u);
  EXPECT_EQ(a->v6->count("GET", "/api/local/proof"), 1u);
}

}  // namespace
}  // namespace fernwick_desktop::localproof
