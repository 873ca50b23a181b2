// The daemon HTTP client against the fake daemon: failure texts, what goes on
// the wire, and the admin-token file checks.
#include "daemon_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "localproof.h"
#include "paths.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

// The tables name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fernwick_desktop::daemon_client {
namespace {

using localproof::client_post;
using testing::FakeDaemon;
using testing::Reply;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// A 38-character token, over the 32-character minimum the token file checks enforce; a FakeDaemon
// built with it accepts it.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

// Returns s repeated n times; n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The base of a port where nothing listens: a fake daemon's, after it stopped.
std::string dead_base() {
  // The fake daemon is destroyed on return, so the base it hands back names a port with no
  // listener.
  FakeDaemon gone;
  return gone.base();
}

// Position of the first header with exactly this name, or -1, so a test can compare the order of
// two headers.
std::ptrdiff_t header_index(const testing::Request& r, std::string_view name) {
  for (std::size_t i = 0; i < r.headers.size(); ++i)
    if (r.headers[i].first == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// NotAnswering and Refused add a prefix, Refused with the HTTP status, and Unexpected shows its
// text alone. NotOurs places the reason inside a sentence saying the token was withheld and how to
// recover.
TEST(DaemonError, DisplayTexts) {
  struct Case {
    DaemonError error;
    std::string shown;
  } cases[] = {
      {DaemonError::not_answering("GET http://x/api/status: Connection refused"),
       "fernwick is not answering: GET http://x/api/status: Connection refused"},
      {DaemonError::refused(409, "slot is busy"), "fernwick refused (HTTP 409): slot is busy"},
      {DaemonError::unexpected("read /api/status: bad"), "read /api/status: bad"},
      {DaemonError::not_ours("it answered the challenge without knowing the token"),
       "what answers there is not this user's Fernwick daemon (it answered the challenge without knowing the "
       "token), so the admin token was not sent; stop whatever else listens there and restart Fernwick"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.shown);
}

// The message is the "error" member only when the whole body is one JSON object whose error is a
// string, and that text is never cut. Otherwise the trimmed body is used, cut to 200 characters
// and never bytes: 500 characters become "<html>" plus 194 two-byte characters. An undecodable
// body gives an empty message. The trimming also removes the multi-byte sequences around "busy".
TEST(DaemonClient, RefusedAnswersCarryTheErrorMemberOrTheTrimmedBody) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  auto client = daemon_client_new(daemon.base());

  // 500 characters, most of them two bytes long, so a cut by bytes shows.
  const std::string html = "<html>" + repeat("\xc3\xa9", 494);
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {409, R"({"error":"slot is busy"})", "slot is busy"},
      {500, R"({"error": 5})", R"({"error": 5})"},
      {502, "\n\n  " + html + "\r\n\n", "<html>" + repeat("\xc3\xa9", 194)},
      {500, "\xff\xfe not text", ""},
      // The JSON message is never cut; only one whole JSON value counts.
      {400, "{\"error\":\"" + repeat("x", 300) + "\"}", repeat("x", 300)},
      {404, R"({"error":"a"} {})", R"({"error":"a"} {})"},
      {503, "\xc2\xa0\xe3\x80\x80 busy \xe2\x80\x83", "busy"},
  };
  for (const auto& c : cases) {
    // text/html is sent for every case, and JSON bodies are still read as JSON, so the
    // Content-Type does not decide.
    daemon.set_reply("GET", "/x", Reply{.status = c.status, .body = c.body, .content_type = "text/html"});
    auto got = client_get(*client, "/x");
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_EQ(got.error().kind, DaemonError::Kind::Refused);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().text, c.message) << c.body;
    EXPECT_EQ(got.error().display(), "fernwick refused (HTTP " + std::to_string(c.status) + "): " + c.message);
  }
}

// A 200 body comes back unchanged. An undecodable 200 body is Unexpected and names the path, and a
// 503 is Refused with the error member as message.
TEST(DaemonClient, StatusBody) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  auto client = daemon_client_new(daemon.base());
  daemon.set_status_body(R"({"host":"h"})");
  auto body = get_status_body(*client);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, R"({"host":"h"})");

  daemon.set_reply("GET", "/api/status", {.status = 200, .body = "\xff"});
  body = get_status_body(*client);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, DaemonError::Kind::Unexpected);
  EXPECT_TRUE(body.error().text.starts_with("read /api/status: ")) << body.error().text;

  daemon.set_reply("GET", "/api/status", {.status = 503, .body = R"({"error":"starting"})"});
  body = get_status_body(*client);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().display(), "fernwick refused (HTTP 503): starting");
}

// Against a closed port both calls are NotAnswering, their text names the base URL, and the
// remembered proof is cleared.
TEST(DaemonClient, NothingListeningIsNotAnsweringAndForgetsTheProof) {
  auto client = daemon_client_new(dead_base());
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<DaemonError>(r.error()); };
  using Call = std::function<std::optional<DaemonError>()>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"get_status_body", [&] { return error_of(get_status_body(*client)); }},
      {"client_get", [&] { return error_of(client_get(*client, "/api/peer/identity")); }},
  };
  for (const auto& [name, call] : calls) {
    // The proof is remembered before every call so each call can be seen clearing it.
    localproof::remember_local_proof(*client, kToken);
    auto error = call();
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->kind, DaemonError::Kind::NotAnswering) << name;
    EXPECT_TRUE(error->display().starts_with("fernwick is not answering: ")) << error->display();
    EXPECT_NE(error->text.find(client->base), std::string::npos) << "names the URL: " << error->text;
    EXPECT_FALSE(*client->proof_cache.lock()) << name;
  }
}

// The client outlives the daemon: the first POST passes the proof and caches it. Once the block
// ends the daemon, the second POST fails in transport, and the cached proof is dropped too.
TEST(DaemonClient, PostAfterThePassedProofFailsInTransportAndForgetsIt) {
  ClientHandle client;
  {
    FakeDaemon daemon({.token = kToken});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    client = daemon_client_new(daemon.base());
    ASSERT_TRUE(client_post(*client, "/api/drain", kToken));
    ASSERT_TRUE(*client->proof_cache.lock());
  }
  auto posted = client_post(*client, "/api/drain", kToken);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, DaemonError::Kind::NotAnswering);
  EXPECT_FALSE(*client->proof_cache.lock());
}

// The base loses trailing slashes, verify_local starts on, and an empty base stays empty. The log
// that follows shows the order of requests: one proof request, two POSTs, then the status GET.
TEST(DaemonClient, PostWireFormat) {
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  auto client = daemon_client_new(daemon.base() + "///");
  EXPECT_EQ(client->base, daemon.base());
  EXPECT_TRUE(client->verify_local);
  EXPECT_EQ(daemon_client_new("")->base, "");

  ASSERT_TRUE(client_post(*client, "/api/drain", kToken));
  // The query stays part of the path; 404 is refused with the daemon's message.
  auto recycle = client_post(*client, "/api/slots/fernwick-desktop-check/recycle?force=check", kToken);
  ASSERT_FALSE(recycle);
  EXPECT_EQ(recycle.error().display(), "fernwick refused (HTTP 404): no such slot");
  ASSERT_TRUE(get_status_body(*client));

  auto log = daemon.requests();
  // Four requests mean the proof was asked for once and reused for the second POST.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/api/local/proof");
  // Each POST has an empty body and carries X-Fernwick-Request: 1 before Authorization: Bearer
  // <token>.
  for (int i : {1, 2}) {
    const auto& post = log[i];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, "");
    auto marker = header_index(post, "X-Fernwick-Request");
    auto auth = header_index(post, "Authorization");
    ASSERT_GE(marker, 0);
    ASSERT_GE(auth, 0);
    EXPECT_LT(marker, auth) << "X-Fernwick-Request goes first";
    EXPECT_EQ(post.headers[marker].second, "1");
    EXPECT_EQ(post.headers[auth].second, "Bearer " + kToken);
  }
  EXPECT_EQ(log[1].target, "/api/drain");
  EXPECT_EQ(log[2].target, "/api/slots/fernwick-desktop-check/recycle?force=check");
  // The proof request and the status GET carry neither header, so the token travels only with
  // POSTs.
  for (int i : {0, 3}) {
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_FALSE(log[i].header("Authorization")) << log[i].target;
    EXPECT_FALSE(log[i].header("X-Fernwick-Request")) << log[i].target;
  }
  EXPECT_EQ(log[3].target, "/api/status");
}

// The base is kept as our URL parser reads it, so the proof and curl judge
// the same host; requests never leave that host.
TEST(DaemonClient, BaseAsOurParserReadsIt) {
  struct Case {
    std::string given, base;
  } cases[] = {
      {"http://127.0.0.1:8825///", "http://127.0.0.1:8825"},
      {"http://LocalHost:8825/", "http://localhost:8825"},
      {"http://127.1:80", "http://127.0.0.1"},
      {"http://evil.invalid\\@127.0.0.1:8825", "http://evil.invalid/@127.0.0.1:8825"},
      {"not a url//", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon_client_new(c.given)->base, c.base) << c.given;

  FakeDaemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  auto client = daemon_client_new(daemon.base());
  // ".." cannot climb out of the base: the single request reaches the fake daemon with target
  // "//evil.invalid/x", and the daemon's own refusal comes back.
  auto away = client_get(*client, "/..//evil.invalid/x");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, DaemonError::Kind::Refused) << "the daemon answered: " << away.error().display();
  auto log = daemon.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "//evil.invalid/x");
}

// A token that would end the Authorization line is refused before anything,
// the local proof included, is sent; whatever the token's source.
TEST(DaemonClient, TokenWithControlCharactersIsNeverSent) {
  // 32 characters of padding, so only the control character can make each token unfit; the set
  // covers CR LF, LF, tab, escape, DEL and NUL.
  const std::string pad(32, 'k');
  const std::vector<std::string> tokens = {
      pad + "\r\nX-Injected: yes", pad + "\n", pad + "\tx", pad + "\x1b[2J", pad + "\x7f", pad + std::string(1, '\0') + "x",
  };
  // The daemon sees no request with or without verify_local, so the check runs before the proof
  // request too.
  for (bool verify_local : {true, false}) {
    for (const auto& token : tokens) {
      FakeDaemon daemon({.token = token});
      ASSERT_TRUE(daemon.ok()) << daemon.error();
      auto client = daemon_client_new(daemon.base());
      client->verify_local = verify_local;
      auto posted = client_post(*client, "/api/drain", token);
      ASSERT_FALSE(posted);
      EXPECT_EQ(posted.error().display(), "the admin token has control characters in it, so it was not sent");
      EXPECT_TRUE(daemon.requests().empty()) << "verify_local " << verify_local;
    }
  }

  // The remembered machine's token from settings.json, the way --pause takes it.
  TempDir dir;
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  paths::Env env{.home = dir.path()};
  // resolve_target takes the bad token from a remembered machine, and target_admin_token hands it
  // back without complaint. The POST then refuses it as Unexpected, and the daemon again sees
  // nothing.
  auto target = lib::resolve_target(env, paths::Remote{daemon.base(), "box", kToken + "\r\nX-Injected: yes"});
  auto token = lib::target_admin_token(*target);
  ASSERT_TRUE(token) << token.error();
  auto link_client = lib::target_client(*target);
  ASSERT_TRUE(link_client) << link_client.error();
  auto posted = client_post(**link_client, "/api/drain", *token);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, DaemonError::Kind::Unexpected);
  EXPECT_TRUE(daemon.requests().empty());
}

// A 302 counts as success: the POST is sent once, and the Location is never requested by GET or
// POST.
TEST(DaemonClient, RedirectIsSuccessAndNotFollowed) {
  FakeDaemon daemon({.token = kToken});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  daemon.set_reply("POST", "/api/drain",
                   {.status = 302, .body = "", .headers = {{"Location", daemon.base() + "/elsewhere"}}});
  auto client = daemon_client_new(daemon.base());
  auto posted = client_post(*client, "/api/drain", kToken);
  EXPECT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(daemon.count("POST", "/api/drain"), 1u);
  EXPECT_EQ(daemon.count("GET", "/elsewhere") + daemon.count("POST", "/elsewhere"), 0u);
}

// Answers every request with a head promising a longer body than it sends,
// then hangs up: the daemon answered, but its body cannot be read.
class CutShortServer {
 public:
  // sin_port is left at zero, so bind takes a free port, which getsockname reads back. On any
  // failure base_ stays empty, which the tests assert against. The thread answers each connection
  // with the same short head and closes it.
  explicit CutShortServer(int status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Content-Length promises 100 bytes, but only the 9 bytes of `{"error":` follow before the
    // socket closes.
    const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"error\":";
    thread_ = std::thread([this, answer] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once the destructor shuts the socket down, which ends the loop.
        if (c < 0) return;  // the listening socket was shut down
        testing::read_request_head(c);
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  // shutdown wakes the blocked accept4 so join can return; the descriptor is closed only after the
  // thread is gone.
  ~CutShortServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  CutShortServer(const CutShortServer&) = delete;
  CutShortServer& operator=(const CutShortServer&) = delete;
  const std::string& base() const { return base_; }

 private:
  int fd_ = -1;
  std::string base_;
  std::thread thread_;
};

// After a 200, the short body is Unexpected, naming the path. The proof's reply read the same way
// makes it NotOurs, and a POST below 400 still succeeds. After a 500 the answer is Refused with
// status 500 and an empty message, so the status alone decides.
TEST(DaemonClient, BodyCutShortIsAnAnswerNotATransportFailure) {
  {
    CutShortServer server(200);
    ASSERT_FALSE(server.base().empty());
    auto client = daemon_client_new(server.base());
    auto body = get_status_body(*client);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, DaemonError::Kind::Unexpected);
    EXPECT_TRUE(body.error().text.starts_with("read /api/status: ")) << body.error().text;

    // The local proof's answer is read the same way.
    auto proved = localproof::verify_local_daemon(*client, kToken);
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error().kind, DaemonError::Kind::NotOurs);
    EXPECT_TRUE(proved.error().text.starts_with("read the proof: ")) << proved.error().text;

    // A POST below 400 succeeds: its body is never needed.
    client->verify_local = false;
    auto posted = client_post(*client, "/api/drain", kToken);
    EXPECT_TRUE(posted) << posted.error().display();
  }
  CutShortServer server(500);
  ASSERT_FALSE(server.base().empty());
  auto client = daemon_client_new(server.base());
  auto got = client_get(*client, "/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DaemonError::Kind::Refused);
  EXPECT_EQ(got.error().status, 500);
  EXPECT_EQ(got.error().text, "");
}

// ---------------------------------------------------------------- admin token

TEST(AdminToken, PathBesideTheDaemonConfig) {
  // The token sits beside the config file when one is given, otherwise under HOME in .fernwick. A
  // config path without a directory, or no HOME, is an error.
  struct Case {
    paths::Env env;
    std::string path;
  } cases[] = {
      {{.home = "/home/u"}, "/home/u/.fernwick/local-admin.token"},
      {{.home = "/home/u", .config = "/etc/fw/c.json"}, "/etc/fw/local-admin.token"},
      {{.config = "c.json"}, "config path c.json has no directory"},
      {{}, "HOME is not set"},
  };
  for (const auto& c : cases) {
    auto p = paths::daemon_paths(c.env).admin_token;
    // The value or the error text is compared with one string, so a case can expect either.
    EXPECT_EQ(p ? *p : p.error(), c.path);
  }
}

// The file is trimmed of white space and must be a regular file, reached without following a link.
// Any group or other read bit refuses it, and the mode is shown in octal without leading zeros
// (0640 as "640", 0044 as "44"). 31 characters fail and 32 pass. Exactly 1 MiB is read, one byte
// more is too large, and undecodable bytes fail.
TEST(AdminToken, FileChecks) {
  TempDir dir;
  const std::string good = std::string(40, 'k');
  const std::string target = dir / "target.token";
  // A valid 0600 token for the link case to point at, so that case fails only because of the link.
  write_file(target, good, 0600);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string result;  // the token, or the error with {path} for the path
  } cases[] = {
      {"white space around", [&](auto& p) { write_file(p, " \n\t" + good + "\r\n \n", 0600); }, good},
      {"group readable", [](auto& p) { write_file(p, std::string(40, 'k'), 0640); },
       "local admin token {path} is readable by other users (mode 640); restart fernwick to replace it"},
      {"no leading zeros in the mode", [](auto& p) { write_file(p, std::string(40, 'k'), 0044); },
       "local admin token {path} is readable by other users (mode 44); restart fernwick to replace it"},
      {"symbolic link", [&](auto& p) { ::symlink(target.c_str(), p.c_str()); },
       "open local admin token {path}: Too many levels of symbolic links"},
      {"missing", [](auto&) {}, "open local admin token {path}: No such file or directory"},
      {"31 characters", [](auto& p) { write_file(p, std::string(31, 'k') + "\n", 0600); },
       "local admin token {path} is shorter than 32 characters"},
      {"32 characters", [](auto& p) { write_file(p, std::string(32, 'k'), 0600); }, std::string(32, 'k')},
      {"directory", [](auto& p) { ::mkdir(p.c_str(), 0700); }, "local admin token {path} is not a regular file"},
      {"not UTF-8", [](auto& p) { write_file(p, std::string(40, 'k') + "\xff", 0600); },
       "read local admin token {path}: stream did not contain valid UTF-8"},
      {"1 MiB", [](auto& p) { write_file(p, std::string(1024 * 1024, 'k'), 0600); }, std::string(1024 * 1024, 'k')},
      {"over 1 MiB", [](auto& p) { write_file(p, std::string(1024 * 1024 + 1, 'k'), 0600); },
       "read local admin token {path}: the file is too large"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own subfolder t0, t1 and so on, so the token file can always have the
    // same name.
    const std::string sub = dir / ("t" + std::to_string(n++));
    ::mkdir(sub.c_str(), 0700);
    const std::string path = sub + "/local-admin.token";
    c.make(path);
    std::string want = c.result;
    // "{path}" is six characters long and is swapped for this case's path.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    auto got = read_local_admin_token(path);
    EXPECT_EQ(got ? *got : got.error(), want) << c.name;
  }
}

// A FIFO in the token's place: the read ends at the regular-file test
// instead of waiting for a writer that never comes.
TEST(AdminToken, FifoDoesNotHang) {
  TempDir dir;
  const std::string path = dir / "local-admin.token";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read runs on another thread, so a hang is caught by the 10-second wait instead of stopping
  // the whole run.
  auto read = std::async(std::launch::async, [&] { return read_local_admin_token(path); });
  if (read.wait_for(10s) != std::future_status::ready) {
    // Free the stuck reader so the test can end, then fail.
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    read.wait();
    FAIL() << "reading a FIFO in place of the token file hung";
  }
  auto got = read.get();
  EXPECT_EQ(got ? *got : got.error(), "local admin token " + path + " is not a regular file");
}

// A token owned by another uid is refused, naming that uid and the one expected (0, the caller's
// here). Then, as uid 65534, the same file is accepted, and root's 0600 file cannot be opened.
TEST(AdminToken, OwnerAndPermissionAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and drop privileges";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string token(40, 'k');
  const std::string foreign = dir / "foreign.token";
  write_file(foreign, token, 0600);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto got = read_local_admin_token(foreign);
  EXPECT_EQ(got ? *got : got.error(), "local admin token " + foreign + " is owned by uid 65534, not 0");

  // As uid 65534: that same file is its own, and root's file cannot be opened.
  const std::string roots = dir / "root.token";
  write_file(roots, token, 0600);
  auto as_nobody = testing::run_as_nobody([&] {
    auto own = read_local_admin_token(foreign);
    auto other = read_local_admin_token(roots);
    bool ok = own && *own == token && !other &&
              other.error() == "open local admin token " + roots + ": Permission denied";
    // Only an exit code comes back from the other uid, so both results go to stderr to explain a
    // failure.
    if (!ok) ::fprintf(stderr, "own: %s / other: %s\n", own ? own->c_str() : own.error().c_str(),
                       other ? other->c_str() : other.error().c_str());
    return ok ? 0 : 1;
  });
  // No value means privileges could not be dropped, so the test is skipped, not failed.
  if (!as_nobody) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(*as_nobody, 0);
}

}  // namespace
}  // namespace fernwick_desktop::daemon_client
