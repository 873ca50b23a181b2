// The daemon target: the base URL from the listen address, this machine's
// target from config.json, the remembered machine's target, and the link that
// each discovery pass replaces.
#include "lib.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_status.h"
#include "localproof.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

// The tables name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fernwick_desktop::lib {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::ProofMode;
using testing::Reply;
using testing::Request;
using testing::TempDir;
using testing::write_file;
using Kind = discover::DiscoveryOutcome::Kind;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The token each fake daemon here is built with. Remembered machines carry the same one, so
// target_admin_token and the proof posts can be checked against it.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

// Returns the base URL of a fake daemon that is destroyed before the caller uses it. This gives an
// origin that differs from the link's, so target_is_dashboard can be shown to refuse it.
std::string base_of_nothing() {
  FakeDaemon gone;
  return gone.base();
}

TEST(Target, ListenAddressUrl) {
  struct Case {
    std::string listen;
    std::string result;  // the base URL, or the error
  } cases[] = {
      {"0.0.0.0:8825", "http://127.0.0.1:8825"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"localhost:+080", "http://localhost:80"},
      {":8825", "http://127.0.0.1:8825"},
      {"[::]:8825", "http://127.0.0.1:8825"},
      {"[[::]]]:1", "http://127.0.0.1:1"},
      {"fe80::1:8825", "http://[fe80::1]:8825"},
      {"127.0.0.1:0", "http://127.0.0.1:0"},
      {"127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"127.0.0.1:000000000000000000008825", "http://127.0.0.1:8825"},
      {"a b:1", "http://a b:1"},
      {"127.0.0.1", R"(listen address "127.0.0.1" has no port)"},
      {"a\"b\\", R"(listen address "a\"b\\" has no port)"},
      {"127.0.0.1:70000", R"(listen address "127.0.0.1:70000" has a bad port)"},
      {"127.0.0.1:65536", R"(listen address "127.0.0.1:65536" has a bad port)"},
      {"127.0.0.1:99999999999999999999999", R"(listen address "127.0.0.1:99999999999999999999999" has a bad port)"},
      {"127.0.0.1:-1", R"(listen address "127.0.0.1:-1" has a bad port)"},
      {"127.0.0.1:", R"(listen address "127.0.0.1:" has a bad port)"},
      {"127.0.0.1:+", R"(listen address "127.0.0.1:+" has a bad port)"},
      {"127.0.0.1:++1", R"(listen address "127.0.0.1:++1" has a bad port)"},
      {"127.0.0.1: 1", R"(listen address "127.0.0.1: 1" has a bad port)"},
  };
  for (const auto& c : cases) {
    // A URL and an error are both strings, so one column holds whichever the call returns. On
    // failure, the listen address names the row.
    auto got = listen_address_url(c.listen);
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.listen;
  }
}

// A temporary home with the daemon's config directory, and a daemon that
// a live dashboard.json names, so discovery never asks the default port.
struct Home {
  TempDir dir;
  // Built with machine id abc, the id listen_here writes to machine-id and announce writes by
  // default. Discovery therefore counts this daemon as ours.
  FakeDaemon daemon{{.token = kToken, .machine_id = "abc"}};
  // The config path sits in cfg under the temp dir. The tests write dashboard.json and
  // local-admin.token beside it, and discovery finds the daemon through that dashboard.json.
  paths::Env env{.home = dir / "home", .config = dir / "cfg/config.json"};
  std::string config = dir / "cfg/config.json";

  // Writes a dashboard.json with this fake's URL, the given id and the pid of the running test
  // process, so the record names a live process.
  void announce(const std::string& id = "abc") {
    write_file(dir / "cfg/dashboard.json",
               R"({"url":")" + daemon.base() + R"(","id":")" + id + R"(","pid":)" + std::to_string(::getpid()) + "}",
               0600);
  }
  // Points config.json at the fake daemon's own listen address and records machine id abc. With no
  // dashboard.json, this machine's target is built from the listen address and discovery finds the
  // fake there.
  void listen_here() {
    write_file(config, R"({"listen":")" + daemon.listen_address() + R"("})", 0600);
    write_file(dir / "home/.fernwick/machine-id", "abc\n", 0600);
  }
};

// Absent, empty, null, non-object or listen-less configs fall back to the default address with no
// error. A listen of another type, a bad listen address or unparsable JSON also keeps the default
// address, but records an error.
TEST(Target, LocalTargetReadsTheListenAddress) {
  struct Case {
    std::optional<std::string> config;  // absent: no config.json
    std::string address;
    std::optional<std::string> error;  // {cfg} for the config path
  } cases[] = {
      {{}, "http://127.0.0.1:8825", {}},
      {R"({"listen":""})", "http://127.0.0.1:8825", {}},
      {R"({"listen":null})", "http://127.0.0.1:8825", {}},
      {R"([1, "x:2"])", "http://127.0.0.1:8825", {}},
      {R"({"other":1})", "http://127.0.0.1:8825", {}},
      {R"({"listen":"[::1]:9000"})", "http://[::1]:9000", {}},
      {R"({"listen":8825})", "http://127.0.0.1:8825", "{cfg}: listen must be a string, got 8825"},
      {R"({"listen":{"a": [1, true]}})", "http://127.0.0.1:8825",
       R"({cfg}: listen must be a string, got {"a":[1,true]})"},
      {R"({"listen":"127.0.0.1"})", "http://127.0.0.1:8825", R"(listen address "127.0.0.1" has no port)"},
      {R"({"listen":"127.0.0.1:70000"})", "http://127.0.0.1:8825",
       R"(listen address "127.0.0.1:70000" has a bad port)"},
      {"{listen}", "http://127.0.0.1:8825", "parse {cfg}: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Home h;
    ASSERT_TRUE(h.daemon.ok()) << h.daemon.error();
    h.announce();
    // A row with no config leaves config.json absent.
    if (c.config) write_file(h.config, *c.config, 0600);
    auto t = local_target(h.env);
    EXPECT_EQ(t->address, c.address) << c.config.value_or("none");
    std::optional<std::string> want = c.error;
    // The expected errors put {cfg} where the real config path goes. In "parse {cfg}" the
    // placeholder starts at offset 6, so the second replace swaps the 5 characters from there.
    if (want && want->starts_with("{cfg}")) want->replace(0, 5, h.config);
    if (want && want->starts_with("parse {cfg}")) want->replace(6, 5, h.config);
    EXPECT_EQ(t->config_error, want) << c.config.value_or("none");
    // This machine's target never carries a remembered record.
    EXPECT_FALSE(t->remote);
    // Discovery runs only when the configuration is sound.
    EXPECT_EQ(h.daemon.count("GET", "/api/peer/identity"), want ? 0u : 1u) << c.config.value_or("none");
  }
}

TEST(Target, LocalTargetConfigurationProblems) {
  Home h;
  // A host the URL parser refuses is a configuration problem, not a stop.
  write_file(h.config, R"({"listen":"a b:1"})", 0600);
  auto t = local_target(h.env);
  EXPECT_EQ(t->address, "http://127.0.0.1:8825");
  ASSERT_TRUE(t->config_error);
  EXPECT_NE(t->config_error->find(R"("a b:1")"), std::string::npos) << *t->config_error;
  // A config error still leaves a usable client for the default address.
  ASSERT_TRUE(target_client(*t));

  // Removing the file lets the next write create config.json as a directory, so the read fails
  // with the system's message.
  std::remove(h.config.c_str());
  write_file(h.config + "/x", "", 0600);  // config.json is a directory
  t = local_target(h.env);
  EXPECT_EQ(t->config_error, "read " + h.config + ": Is a directory");

  // An empty Env has no home, which is reported before any file is read.
  t = local_target({});
  EXPECT_EQ(t->config_error, "HOME is not set");
  EXPECT_EQ(t->address, "http://127.0.0.1:8825");
  // Across all three calls the fake received no identity request.
  EXPECT_EQ(h.daemon.count("GET", "/api/peer/identity"), 0u);
}

TEST(Target, RememberedMachine) {
  Home h;
  ASSERT_TRUE(h.daemon.ok()) << h.daemon.error();
  h.announce();  // would be asked, if discovery ran
  // Proof answers start wrong, so the first post below must be refused before any drain reaches
  // the daemon.
  h.daemon.set_proof_mode(ProofMode::Wrong);
  // The URL keeps a trailing slash, to show the target address keeps it while the client's base
  // drops it.
  const paths::Remote remote{h.daemon.base() + "/", "other machine", kToken};

  CaptureStderr();
  // A remembered machine resolves silently, keeps its URL as given and sends no request.
  auto t = resolve_target(h.env, remote);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(t->address, h.daemon.base() + "/");
  EXPECT_EQ(t->remote, remote);
  EXPECT_FALSE(t->config_error);
  EXPECT_TRUE(h.daemon.requests().empty()) << "no discovery, no request";

  auto client = target_client(*t);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->base, h.daemon.base());
  // Any page under the remembered origin, fragment included, counts as the dashboard.
  EXPECT_TRUE(target_is_dashboard(*t, h.daemon.base() + "/#/overview"));
  // Remembered at an address of this machine, it is proven like this
  // machine's daemon: what holds the port now may not be what was remembered.
  EXPECT_TRUE((*client)->verify_local);
  // With the wrong proof the post fails as NotOurs and the drain is never served. After switching
  // to the right proof, the same client succeeds.
  auto posted = localproof::client_post(**client, "/api/drain", kToken);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, daemon_client::DaemonError::Kind::NotOurs);
  EXPECT_EQ(h.daemon.count("POST", "/api/drain"), 0u);
  h.daemon.set_proof_mode(ProofMode::Right);
  posted = localproof::client_post(**client, "/api/drain", kToken);
  EXPECT_TRUE(posted) << posted.error().display();
  // Another machine is never challenged.
  for (const char* far : {"http://192.0.2.7:8825", "https://buildbox.example:8825", "http://[2001:db8::1]:8825"}) {
    auto away = resolve_target(h.env, paths::Remote{far, "far", kToken});
    auto far_client = target_client(*away);
    ASSERT_TRUE(far_client) << far;
    EXPECT_FALSE((*far_client)->verify_local) << far;
  }

  // Its stored token is used as it is, whatever the local token file says.
  write_file(h.dir / "cfg/local-admin.token", std::string(40, 'k'), 0644);
  EXPECT_EQ(target_admin_token(*t), kToken);
  auto local = resolve_target(h.env, std::nullopt);
  auto token = target_admin_token(*local);
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().find("(mode 644)"), std::string::npos) << token.error();
  std::remove((h.dir / "cfg/local-admin.token").c_str());
  EXPECT_EQ(target_admin_token(*t), kToken);
}

TEST(Target, RememberedMachineWithABadAddress) {
  Home h;
  ASSERT_TRUE(h.daemon.ok()) << h.daemon.error();
  h.announce();
  // An address that does not parse as a URL is dropped with the parser's message in config_error.
  // This machine's target is used instead, and its discovery reaches the fake through
  // dashboard.json.
  auto t = resolve_target(h.env, paths::Remote{"not a url", "m", kToken});
  EXPECT_EQ(t->config_error, R"(the remembered machine's address "not a url" is bad: relative URL without a base)");
  EXPECT_FALSE(t->remote);
  EXPECT_EQ(t->address, "http://127.0.0.1:8825");
  EXPECT_EQ(h.daemon.count("GET", "/api/peer/identity"), 1u) << "this machine's target ran its discovery";
}

TEST(Target, RefreshInstallsEachPassAndWarnsOncePerChange) {
  Home h;
  ASSERT_TRUE(h.daemon.ok()) << h.daemon.error();
  h.listen_here();
  // Machine id theirs differs from abc in machine-id, so discovery finds another user's daemon.
  h.daemon.set_machine_id("theirs");
  const std::string base = h.daemon.base();
  const std::string warning = "fernwick desktop: the Fernwick at " + base +
                              " is another user's (machine id theirs); yours is not running\n";
  // The message target_client reports is the warning without its 18-character program prefix and
  // final newline: substr(18, size - 19) drops 18 leading characters and 1 trailing one.
  const std::string problem = warning.substr(18, warning.size() - 19);

  CaptureStderr();
  // local_target runs one pass and refresh_target_link a second with the same foreign outcome. The
  // warning appears once because nothing changed between them.
  auto t = local_target(h.env);  // the first pass
  auto again = refresh_target_link(*t);
  EXPECT_EQ(GetCapturedStderr(), warning) << "written once for two passes";
  EXPECT_EQ(again, discover::DiscoveryOutcome::foreign(base, "theirs"));
  EXPECT_EQ(t->address, base);
  auto client = target_client(*t);
  // A foreign link yields no client and is never taken for the dashboard.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), problem);
  EXPECT_FALSE(target_is_dashboard(*t, base + "/"));

  // Once the fake reports abc, the next pass is ours and writes nothing.
  h.daemon.set_machine_id("abc");
  CaptureStderr();
  EXPECT_EQ(refresh_target_link(*t).kind, Kind::Ours);
  EXPECT_EQ(GetCapturedStderr(), "");
  client = target_client(*t);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->base, base);
  EXPECT_TRUE((*client)->verify_local);
  EXPECT_TRUE(target_is_dashboard(*t, base + "/#/this-machine"));
  EXPECT_FALSE(target_is_dashboard(*t, base_of_nothing()));
  EXPECT_FALSE(target_is_dashboard(*t, "about:blank"));
  EXPECT_EQ(target_dashboard_url(*t).origin(), base);

  // Every pass brings a fresh client, so a passed proof does not outlive it.
  ASSERT_TRUE(localproof::client_post(**client, "/api/drain", kToken));
  // The successful post has set the client's proof cache.
  EXPECT_TRUE(*(*client)->proof_cache.lock());
  // Another successful pass installs a different client object, whose cache starts unset.
  ASSERT_EQ(refresh_target_link(*t).kind, Kind::Ours);
  auto fresh = target_client(*t);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), client->get());
  EXPECT_FALSE(*(*fresh)->proof_cache.lock());

  // A failed pass leaves the last good link in place.
  h.daemon.set_reply("GET", "/api/peer/identity", Reply{.status = 500, .body = R"({"error":"boom"})"});
  auto failed = refresh_target_link(*t);
  EXPECT_EQ(failed, discover::DiscoveryOutcome::failed(base + ": fernwick refused (HTTP 500): boom"));
  auto kept = target_client(*t);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), fresh->get());

  // Back to another user's daemon: a change, so the warning comes again.
  h.daemon.clear_reply("GET", "/api/peer/identity");
  h.daemon.set_machine_id("theirs");
  CaptureStderr();
  refresh_target_link(*t);
  refresh_target_link(*t);
  EXPECT_EQ(GetCapturedStderr(), warning);
}

// While a status answer is slow to come, the lookups the window makes for
// every page command and navigation decision answer at once; and when another
// discovery pass moves the link meanwhile, the late answer is not taken for
// the new link's: the daemon the link now names is asked.
TEST(Target, AStatusRequestHoldsNoLockAndAnswersForTheLinkInPlace) {
  // Builds a status body whose host field tells which fake answered.
  const auto status_of = [](const std::string& host) {
    return R"({"host":")" + host +
           R"(","version":"1.0.0","mode":"active","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";
  };
  // The first daemon's status answer waits until the test lets it go.
  std::promise<void> answer;
  // A shared_future is copyable, so the request hook captures it by value and blocks every
  // /api/status request until answer is set.
  std::shared_future<void> answered = answer.get_future().share();
  FakeDaemon first{{.token = kToken, .machine_id = "abc", .on_request = [answered](const Request& r) {
                      if (r.path == "/api/status") answered.wait();
                    }}};
  // Sets the promise at most once, whether called directly or on destruction. std::exchange makes
  // later calls no-ops, since a second set_value would throw.
  struct Release {
    std::promise<void>& answer;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) answer.set_value();
    }
    ~Release() { (*this)(); }
  } release{answer};
  Home h;  // its daemon is where the link moves to
  ASSERT_TRUE(first.ok() && h.daemon.ok());
  first.set_status_body(status_of("first"));
  h.daemon.set_status_body(status_of("moved"));
  write_file(h.dir / "home/.fernwick/machine-id", "abc\n", 0600);
  // dashboard.json names the first fake with id abc, so the link starts at first, not at h.daemon.
  write_file(h.dir / "cfg/dashboard.json",
             R"({"url":")" + first.base() + R"(","id":"abc","pid":)" + std::to_string(::getpid()) + "}", 0600);
  auto t = local_target(h.env);
  ASSERT_EQ(target_dashboard_url(*t).origin(), first.base());

  daemon_status::DaemonState state;
  // target_fetch_state runs on its own thread and blocks inside first's status hook.
  std::jthread pass([&] { state = daemon_status::target_fetch_state(*t); });
  // Waits until first holds the status request, so the lookups below run while it is outstanding.
  ASSERT_TRUE(first.wait_for("GET", "/api/status", 1, 10s));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(target_is_dashboard(*t, first.base() + "/#/overview"));
  EXPECT_EQ(target_dashboard_url(*t).origin(), first.base());
  EXPECT_TRUE(target_client(*t));
  // Each lookup returns within 100 ms while the request is held, so none of them waits on it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);

  h.announce();
  // Announcing h.daemon moves the link with a refresh while the first request is still blocked.
  EXPECT_EQ(refresh_target_link(*t), discover::DiscoveryOutcome::ours(h.daemon.base()));
  release();
  pass.join();
  auto running = state.as<daemon_status::Running>();
  ASSERT_TRUE(running);
  // Once released, the state reports host moved and h.daemon served one status request. The answer
  // came from the daemon the link now names.
  EXPECT_EQ(running->status.host, "moved");
  EXPECT_EQ(h.daemon.count("GET", "/api/status"), 1u);
}

TEST(Target, FirstDiscoveryFailureIsReported) {
  Home h;
  ASSERT_TRUE(h.daemon.ok()) << h.daemon.error();
  h.listen_here();
  // An empty dashboard.json is reported on stderr as damaged, with the parser's position. It is
  // not a config error, and the link built from the listen address remains.
  write_file(h.dir / "cfg/dashboard.json", "", 0600);
  CaptureStderr();
  auto t = local_target(h.env);
  EXPECT_EQ(GetCapturedStderr(), "fernwick desktop: " + h.dir / "cfg/dashboard.json" +
                                     " is damaged: EOF while parsing a value at line 1 column 0\n");
  EXPECT_FALSE(t->config_error);
  auto client = target_client(*t);
  ASSERT_TRUE(client) << "the link built from the listen address stays";
  EXPECT_EQ((*client)->base, h.daemon.base());
}

TEST(Target, SavePrefsWithRemote) {
  TempDir dir;
  Target t;
  // A Target with only an env set is enough, since saving needs just the home.
  t.env = paths::Env{.home = dir / "home"};
  const paths::Prefs prefs{.notifications = false, .login_default_applied = true,
                           .remote = paths::Remote{"http://a:1", "a", "ta"}, .feedback_device_id = "dev"};
  const std::string settings = dir / "home/.config/fernwick-desktop/settings.json";
  // Saves once with another remote and once with none. Each time the file reads back as the given
  // prefs with only the remote replaced.
  for (const auto& remote : {std::optional(paths::Remote{"http://b:2", "b", "tb"}), std::optional<paths::Remote>()}) {
    ASSERT_TRUE(save_prefs_with_remote(t, prefs, remote));
    auto saved = paths::load_prefs(settings);
    ASSERT_TRUE(saved) << saved.error();
    paths::Prefs want = prefs;
    want.remote = remote;
    EXPECT_EQ(*saved, want);
  }
  EXPECT_EQ(prefs.remote->url, "http://a:1") << "the given record is not changed";
  t.env = {};
  // An env without home fails before any write.
  EXPECT_EQ(save_prefs_with_remote(t, prefs, std::nullopt).error(), "HOME is not set");
}

}  // namespace
}  // namespace fernwick_desktop::lib
