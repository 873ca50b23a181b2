// Installing the daemon: the apt script run through a fake pkexec, the sudo
// shim run with sh, the installer served over real TLS from 127.0.0.1 with a
// certificate made for the test, and the private directory it runs in.
#include "install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "runner.h"
#include "support/fake_daemon.h"
#include "support/scoped_env.h"
#include "support/test_util.h"
#include "support/tls_server.h"

namespace fernwick_desktop::install {
namespace {

using testing::FakeDaemon;
using testing::ScopedEnv;
using testing::Reply;
using testing::TempDir;
using testing::TlsServer;

// Returns the system's default search path from confstr(_CS_PATH). The zeroed 256-byte buffer
// makes a failed call return an empty string, which InstallerPath asserts against before relying
// on it.
std::string system_default_path() {
  char buf[256] = {0};
  ::confstr(_CS_PATH, buf, sizeof buf);
  return buf;
}

// Each method must yield a single sh script under set -e. The channel fix, when present, runs
// before apt-get update, and any failing step ends the script before the upgrade.
TEST(AptScript, ChannelFixFirstThenUpdateAndUpgrade) {
  struct Case {
    // nullopt means no channel change, and the expected script then starts directly with apt-get
    // update.
    std::optional<std::string> fix;
    std::string script;
  } cases[] = {
      {std::nullopt,
       "set -e; apt-get update; DEBIAN_FRONTEND=noninteractive apt-get install -y --only-upgrade fernwick"},
      {"sed -i 's/ stable main/ beta main/' /etc/apt/sources.list.d/fernwick.list",
       "set -e; sed -i 's/ stable main/ beta main/' /etc/apt/sources.list.d/fernwick.list; apt-get update; "
       "DEBIAN_FRONTEND=noninteractive apt-get install -y --only-upgrade fernwick"},
  };
  for (const auto& c : cases) {
    channel::UpdateMethod method{channel::UpdateMethod::Kind::Apt, c.fix};
    EXPECT_EQ(apt_script(method), c.script);
  }
}

// The shared head exits 0 without calling pkexec when the arguments are exactly "mkdir -p" and an
// existing directory, so no authentication is asked for a directory already there. With the skip,
// a further line swallows system-setup calls before everything else is handed to pkexec.
TEST(SudoShim, LinesWithAndWithoutTheSkip) {
  const std::string head =
      "#!/bin/sh\n"
      "# Fernwick desktop: install.sh's sudo, through polkit.\n"
      "[ \"$1\" = mkdir ] && [ \"$2\" = -p ] && [ -d \"$3\" ] && exit 0\n";
  // The skip matches " system-setup " with a space on each side within "$*". So system-setup only
  // counts when it is neither the first nor the last argument, and ShimHandsSudoToPkexec checks
  // both edges.
  EXPECT_EQ(sudo_shim(true), head + "case \"$*\" in *\" system-setup \"*) exit 0 ;; esac\nexec pkexec \"$@\"\n");
  EXPECT_EQ(sudo_shim(false), head + "exec pkexec \"$@\"\n");
}

// The private bin directory always comes first. Empty entries are dropped, since an empty PATH
// entry means the current directory, and a PATH with nothing left falls back to the system
// default.
TEST(InstallerPath, BinFirstAndNeverAnEmptyEntry) {
  const std::string sys = system_default_path();
  ASSERT_FALSE(sys.empty());
  struct Case {
    std::string dir, path, want;
  } cases[] = {
      {"/t/d", "/usr/bin:/bin", "/t/d/bin:/usr/bin:/bin"},
      {"/t/d", "", "/t/d/bin:" + sys},
      {"/t/d", ":", "/t/d/bin:" + sys},
      {"/t/d", "/a::/b:", "/t/d/bin:/a:/b"},
      {"/t/d", ":/a", "/t/d/bin:/a"},
      {"/t/\xff", "/a", "/t/\xef\xbf\xbd/bin:/a"},
  };
  // Traces: "/a::/b:" drops both empty entries, giving "/t/d/bin:/a:/b". ":" leaves nothing, so
  // the confstr path follows. The invalid byte 0xff in the directory becomes U+FFFD (EF BF BD) in
  // the result. Streaming c.path names the failing case.
  for (const auto& c : cases) EXPECT_EQ(installer_path_value(c.dir, c.path), c.want) << c.path;
}

TEST(WriteFileWithMode, WritesThenSetsTheModeWhateverTheUmask) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  // A 077 umask would strip the group and other bits from 0755 and 0644, so getting the exact
  // modes shows the requested mode wins over the umask. The old umask is restored before any
  // ASSERT can return.
  mode_t old = ::umask(077);
  auto shim = write_file_with_mode(dir.path(), "bin/sudo", "#!/bin/sh\n", 0755);
  auto script = write_file_with_mode(dir.path(), "install.sh", "echo one\n", 0644);
  ::umask(old);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  ASSERT_TRUE(script.has_value()) << script.error();
  // The returned path is the directory joined with the relative name.
  EXPECT_EQ(*shim, dir / "bin/sudo");
  EXPECT_EQ(testing::file_mode(*shim), 0755);
  EXPECT_EQ(testing::file_mode(*script), 0644);

  // An existing file is emptied first and takes the new mode.
  testing::write_file(dir / "install.sh", "a much longer old text\n", 0600);
  // The old file is longer and 0600. Reading back exactly "new\n" proves it is truncated, and 0644
  // proves an existing file's mode is changed too.
  ASSERT_TRUE(write_file_with_mode(dir.path(), "install.sh", "new\n", 0644).has_value());
  EXPECT_EQ(testing::read_file(dir / "install.sh"), "new\n");
  EXPECT_EQ(testing::file_mode(dir / "install.sh"), 0644);

  // A missing parent directory is not created: the error is "write <path>: " followed by the
  // strerror text.
  EXPECT_EQ(write_file_with_mode(dir.path(), "missing/sudo", "x", 0755).error(),
            "write " + dir / "missing/sudo" + ": No such file or directory");
}

// Fake programs first on the process's PATH and a private TMPDIR for each test.
class Installing : public ::testing::Test {
 protected:
  // tmp() must exist before TMPDIR points at it, since private directories are created inside it.
  // The fakes come first on PATH: pkexec only logs, fernwick just echoes, apt-get logs its
  // arguments to ran.log, and sed logs and exits with the number in sed-status, or 0 when that
  // file is absent.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp().c_str(), 0755), 0);
    fake_pkexec(false);
    testing::write_script(root / "fake/fernwick", "echo fernwick\n");
    testing::write_script(root / "fake/apt-get", "echo \"apt-get $*\" >> " + log() + "\n");
    testing::write_script(root / "fake/sed", "echo \"sed $*\" >> " + log() + "\nexit $(cat " + root / "sed-status" +
                                                  " 2>/dev/null || echo 0)\n");
    // An unset PATH falls back to /usr/bin:/bin, so the fakes still come first with the shell's
    // tools behind them.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Both ScopedEnv values sit in optionals so they are set only here, after the fakes exist, and
    // restore the variables when the fixture is destroyed.
    path_.emplace("PATH", root / "fake" + ":" + old);
    tmpdir_.emplace("TMPDIR", tmp());
  }

  // pkexec writes one line per call, each argument in brackets; with `run`
  // it then runs the command, as the real one does after authentication.
  void fake_pkexec(bool run) {
    // With run false the command never executes, so tests see exactly what would have been
    // authorised. An argument "a b" shows as [a b], keeping argument boundaries visible.
    testing::write_script(root / "fake/pkexec", "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> " +
                                                    root / "pkexec.log" + "\n" + (run ? "exec \"$@\"\n" : ""));
  }

  // Splits a file into lines. A missing file gives an empty vector, and a final newline adds no
  // empty entry: "x\ny\n" gives {"x","y"}, because after the last newline start equals the size
  // and the loop stops. When no newline remains, substr with npos takes the rest.
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<std::string> out;
    std::string text = testing::read_file(file).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  std::vector<std::string> pkexec_calls() const { return lines(root / "pkexec.log"); }
  std::vector<std::string> ran() const { return lines(log()); }

  // What is left in TMPDIR: the private directories never outlive a run.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp().c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    if (d) ::closedir(d);
    return out;
  }

  std::string tmp() const { return root / "tmp"; }
  std::string log() const { return root / "ran.log"; }

  // root is declared before path_ and tmpdir_, so those are destroyed first and the environment is
  // restored before the directory tree goes away.
  TempDir root;
  std::optional<ScopedEnv> path_, tmpdir_;
};

// The fake pkexec only logs here, so exactly one call appears: sh -c with the whole apt script as
// a single argument, never split into several pkexec prompts.
TEST_F(Installing, AptRunsOnePkexecWithTheScript) {
  channel::UpdateMethod method{channel::UpdateMethod::Kind::Apt, std::nullopt};
  auto out = install_update({}, method);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(pkexec_calls(), (std::vector<std::string>{
                                "[sh][-c][set -e; apt-get update; DEBIAN_FRONTEND=noninteractive apt-get install -y "
                                "--only-upgrade fernwick]"}));
}

// With the fake pkexec running the command, the fake sed and apt-get log what the shell handed
// them. The quotes around the sed expression are gone because sh consumed them.
TEST_F(Installing, AptChannelFixRunsFirstAndItsFailureStopsApt) {
  fake_pkexec(true);
  channel::UpdateMethod method{channel::UpdateMethod::Kind::Apt,
                               "sed -i 's/ stable main/ beta main/' /etc/apt/sources.list.d/fernwick.list"};
  auto out = install_update({}, method);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(ran(), (std::vector<std::string>{
                       "sed -i s/ stable main/ beta main/ /etc/apt/sources.list.d/fernwick.list",
                       "apt-get update",
                       "apt-get install -y --only-upgrade fernwick",
                   }));

  ::unlink(log().c_str());
  // sed now exits 4 and set -e stops the script there, so apt-get never runs. The runner's error
  // carries the command line, the status and an empty stderr after the colon.
  testing::write_file(root / "sed-status", "4");
  out = install_update({}, method);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "`pkexec sh -c " + apt_script(method) + "` failed (exit status: 4): ");
  EXPECT_EQ(ran(), (std::vector<std::string>{
                       "sed -i s/ stable main/ beta main/ /etc/apt/sources.list.d/fernwick.list"}));
}

// pkexec's status 126 and its stderr reach the caller inside the runner's usual error form, with
// the full apt script quoted in the command line.
TEST_F(Installing, CancelledAuthenticationIsTheRunnersError) {
  testing::write_script(root / "fake/pkexec", "echo 'Error executing command as another user: Not authorized' >&2\n"
                                              "exit 126\n");
  auto out = install_update({}, {channel::UpdateMethod::Kind::Apt, std::nullopt});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("`pkexec sh -c set -e; apt-get update; "));
  EXPECT_TRUE(out.error().ends_with("` failed (exit status: 126): Error executing command as another user: Not authorized"))
      << out.error();
}

// Each case writes the shim afresh and runs it through sh with the shim as $0, so the fake pkexec
// found on PATH logs whatever the shim passed on.
TEST_F(Installing, ShimHandsSudoToPkexec) {
  struct Case {
    std::vector<std::string> args;
    bool skip;
    std::vector<std::string> pkexec;  // the calls that reached pkexec
  } cases[] = {
      {{"mkdir", "-p", root.path()}, true, {}},
      {{"mkdir", "-p", root.path()}, false, {}},
      {{"mkdir", "-p", root / "new"}, true, {"[mkdir][-p][" + root / "new" + "]"}},
      {{"mkdir", root.path()}, true, {"[mkdir][" + root.path() + "]"}},
      {{"fernwick", "system-setup", "--user", "me"}, true, {}},
      {{"fernwick", "system-setup", "--user", "me"}, false, {"[fernwick][system-setup][--user][me]"}},
      {{"system-setup", "now"}, true, {"[system-setup][now]"}},
      {{"fernwick", "system-setup"}, true, {"[fernwick][system-setup]"}},
      {{"install", "-m", "0755", "a b", "c"}, true, {"[install][-m][0755][a b][c]"}},
  };
  for (const auto& c : cases) {
    ::unlink((root / "pkexec.log").c_str());
    // In these cases, "mkdir -p" of an existing directory stops at the shim whatever the skip,
    // while a new directory or a mkdir without -p goes on. system-setup between other arguments is
    // dropped only with the skip; as first or last argument it lacks a surrounding space and
    // passes. "a b" stays one argument because the shim runs pkexec "$@".
    auto shim = write_file_with_mode(root.path(), "sudo", sudo_shim(c.skip), 0755);
    ASSERT_TRUE(shim.has_value());
    std::vector<std::string> args{*shim};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // run_program must succeed for every case, including those the shim ends with exit 0.
    auto out = runner::run_program("sh", args);
    EXPECT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(pkexec_calls(), c.pkexec) << c.args[0] << " skip=" << c.skip;
  }
}

// Names take the form TMPDIR/fernwick-install-PID-N, where N is all digits.
TEST_F(Installing, PrivateDirectoryNameAndMode) {
  const std::string prefix = "fernwick-install-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(private_dir_name().starts_with(tmp() + "/" + prefix)) << private_dir_name();
  // Unset, empty, relative, or holding a ":" that would split the installer's
  // first PATH entry: all count as unset.
  for (std::optional<std::string> unusable :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("tmp"),
        std::optional<std::string>(root / "x/tmp:1"), std::optional<std::string>(":" + root.path())}) {
    // Each unusable value must make the name fall back to /tmp.
    ScopedEnv env("TMPDIR", unusable);
    EXPECT_TRUE(private_dir_name().starts_with("/tmp/" + prefix)) << unusable.value_or("(unset)") << " -> "
                                                                   << private_dir_name();
  }
  // After the loop TMPDIR is tmp() again. Skipping tmp(), the slash and the prefix leaves the
  // counter: ".../tmp/fernwick-install-812-3" gives "3".
  std::string ns = private_dir_name().substr(tmp().size() + 1 + prefix.size());
  EXPECT_FALSE(ns.empty());
  EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << ns;

  // With umask 0 nothing is masked, so 0700 must come from the code itself. The two calls must
  // give distinct directories.
  mode_t old = ::umask(0);
  auto a = make_private_dir();
  auto b = make_private_dir();
  ::umask(old);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(testing::file_mode(*a), 0700);
  // A file inside makes the directory non-empty, so removal must take its contents too for
  // leftovers to be empty.
  testing::write_file(*a + "/bin/sudo", "x");
  remove_private_dir(*a);
  remove_private_dir(*b);
  EXPECT_TRUE(leftovers().empty());

  // With TMPDIR missing, creation fails with "create <path>: " and the errno text, naming the
  // attempted directory.
  ScopedEnv missing("TMPDIR", root / "no-such-dir");
  auto c = make_private_dir();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().starts_with("create " + root / "no-such-dir/" + prefix)) << c.error();
  EXPECT_TRUE(c.error().ends_with(": No such file or directory")) << c.error();
}

// run_installer writes install.sh and bin/sudo into dir, then runs the script with sh through env.
// The returned text holds stdout then stderr, without a final newline. FERNWICK_INSTALL_DIR keeps
// its space because it is passed as one env argument.
TEST_F(Installing, RunInstallerLaysOutItsDirectoryAndRunsThroughEnv) {
  const std::string dir = root / "run";
  const std::string script =
      "echo \"dir=$FERNWICK_INSTALL_DIR\"\n"
      "echo \"path=$PATH\"\n"
      "echo \"script=$0\"\n"
      "echo \"modes=$(stat -c %a \"$(dirname \"$0\")/bin/sudo\" \"$0\" | tr '\\n' ' ')\"\n"
      "echo err >&2\n";
  // Arguments are the directory, the script text, the install directory, the PATH to extend, and
  // whether the shim skips system-setup.
  auto out = run_installer(dir, script, "/opt/fw bin", "/usr/bin:/bin", true);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "dir=/opt/fw bin\npath=" + dir + "/bin:/usr/bin:/bin\nscript=" + dir +
                      "/install.sh\nmodes=755 644 \nerr");
  EXPECT_EQ(testing::read_file(dir + "/install.sh"), script);
  EXPECT_EQ(testing::read_file(dir + "/bin/sudo"), sudo_shim(true));

  // No PATH at all: the system's default path follows the bin directory, never an empty entry.
  out = run_installer(dir, "echo \"$PATH\"\n", "/x", "", false);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, dir + "/bin:" + system_default_path());
  EXPECT_EQ(testing::read_file(dir + "/bin/sudo"), sudo_shim(false));

  // The error quotes the env command line with both variables, then the exit status and the
  // script's output.
  out = run_installer(dir, "echo broken\nexit 3\n", "/x", "/usr/bin:/bin", true);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "`env PATH=" + dir + "/bin:/usr/bin:/bin FERNWICK_INSTALL_DIR=/x sh " + dir +
                             "/install.sh` failed (exit status: 3): broken");

  // A regular file where the directory should be makes creating bin fail with the "Not a
  // directory" text.
  testing::write_file(root / "file", "");
  out = run_installer(root / "file", "echo hi\n", "/x", "/bin", true);
  EXPECT_EQ(out.error(), "create " + root / "file/bin: Not a directory");
}

// The installer served over TLS with a certificate made for this test.
class InstallerDownload : public Installing {
 protected:
  // The certificate is made in root and given to both the server and settings.vendor.ca_file, so
  // verification passes only for this server. The URL points at /install.sh on it.
  void SetUp() override {
    Installing::SetUp();
    auto made = testing::make_test_cert(root.path());
    ASSERT_TRUE(made.has_value());
    cert = *made;
    server.emplace(testing::TlsServerOptions{.cert_file = cert.cert, .key_file = cert.key});
    ASSERT_TRUE(server->ok()) << server->error();
    settings.vendor.installer_url = server->base() + "/install.sh";
    settings.vendor.ca_file = cert.cert;
  }

  // Builds a 200 text/plain reply with the given body.
  static Reply text(std::string body) { return Reply{.status = 200, .body = std::move(body), .content_type = "text/plain"}; }
  std::string url() const { return settings.vendor.installer_url; }

  testing::TestCert cert;
  std::optional<TlsServer> server;
  InstallSettings settings;
};

// The 8 MiB body is accepted and one byte more is refused, so the 8 * 1024 * 1024 = 8388608 cap is
// inclusive. A redirect within the HTTPS server is followed. A plain http URL, given directly or
// reached through a redirect, fails before any byte goes to the plain server.
TEST_F(InstallerDownload, HttpsOnlyVerifiedAndCapped) {
  FakeDaemon plain;
  ASSERT_TRUE(plain.ok());
  plain.set_reply("GET", "/install.sh", text("echo plain\n"));
  const std::string big(8 * 1024 * 1024, '#');
  server->set_reply("/install.sh", text("echo hi \u00e9\n"));
  server->set_reply("/moved", Reply{.status = 302, .body = "", .content_type = "", .headers = {{"Location", "/install.sh"}}});
  server->set_reply("/to-http",
                    Reply{.status = 302, .body = "", .content_type = "", .headers = {{"Location", plain.base() + "/install.sh"}}});
  server->set_reply("/gone", Reply{.status = 404, .body = "no", .content_type = "text/plain"});
  server->set_reply("/big", text(big));
  server->set_reply("/bigger", text(big + "#"));
  server->set_reply("/binary", text("echo \xff\n"));

  struct Case {
    std::string url;
    std::expected<std::string, std::string> want;  // an error is matched by its start
  } cases[] = {
      {server->base() + "/install.sh", "echo hi \u00e9\n"},
      {server->base() + "/moved", "echo hi \u00e9\n"},
      {server->base() + "/big", big},
      {server->base() + "/gone",
       std::unexpected("download the installer from " + server->base() + "/gone: " + server->base() +
                       "/gone: status code 404")},
      {server->base() + "/to-http",
       std::unexpected("download the installer from " + server->base() + "/to-http: ")},
      {plain.base() + "/install.sh", std::unexpected("download the installer from " + plain.base() + "/install.sh: ")},
      {server->base() + "/bigger",
       std::unexpected("read the installer from " + server->base() + "/bigger: the answer is larger than 8388608 bytes")},
      {server->base() + "/binary",
       std::unexpected("read the installer from " + server->base() + "/binary: the answer is not valid UTF-8")},
  };
  for (const auto& c : cases) {
    InstallSettings s = settings;
    s.vendor.installer_url = c.url;
    auto got = download_installer(s);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
      // Using EXPECT_TRUE on == keeps a mismatch from printing the 8 MiB bodies.
      EXPECT_TRUE(*got == *c.want) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_TRUE(got.error().starts_with(c.want.error())) << c.url << ": " << got.error();
    }
  }
  EXPECT_EQ(plain.requests().size(), 0u);  // neither the first request nor a redirect went out in the clear
}

// Records the install directory, $0 and the mode of the script's directory. It then makes three
// sudo calls: a mkdir of the target, system-setup, and the install of the new binary.
const std::string kRecordingInstaller =
    "{ echo \"dir=$FERNWICK_INSTALL_DIR\"; echo \"script=$0\"; stat -c 'mode=%a' \"$(dirname \"$0\")\"; } > RECORD\n"
    "sudo mkdir -p \"$FERNWICK_INSTALL_DIR\"\n"
    "sudo fernwick system-setup --user me\n"
    "sudo install -m 0755 new \"$FERNWICK_INSTALL_DIR/fernwick\"\n"
    "echo installed\n";

TEST_F(InstallerDownload, UpdateRunsTheInstallerBesideTheProgramAndSkipsSystemSetup) {
  std::string script = kRecordingInstaller;
  // 6 is the length of "RECORD", which is replaced by a path under root.
  script.replace(script.find("RECORD"), 6, root / "record");
  server->set_reply("/install.sh", text(script));
  paths::Env env;
  env.path = root / "fake:/usr/bin:/bin";
  // The update installs where the found fernwick lives, root/fake. That directory exists, so the
  // shim ends the mkdir itself, and system-setup is skipped, leaving only the install call at
  // pkexec.
  auto out = install_update(env, {channel::UpdateMethod::Kind::Installer, std::nullopt}, settings);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "installed");
  auto record = lines(root / "record");
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], "dir=" + root / "fake");
  EXPECT_TRUE(record[1].starts_with("script=" + tmp() + "/fernwick-install-")) << record[1];
  // The private directory holding install.sh is 0700.
  EXPECT_EQ(record[2], "mode=700");
  EXPECT_EQ(pkexec_calls(), (std::vector<std::string>{"[install][-m][0755][new][" + root / "fake/fernwick]"}));
  EXPECT_TRUE(leftovers().empty());
}

// Repair targets HOME/.local/bin, which does not exist, so the mkdir reaches pkexec, and without
// the skip system-setup does too. The fake pkexec runs nothing, so the directory is never made.
TEST_F(InstallerDownload, RepairInstallsIntoLocalBinWithSystemSetup) {
  std::string script = kRecordingInstaller;
  script.replace(script.find("RECORD"), 6, root / "record");
  server->set_reply("/install.sh", text(script));
  paths::Env env;
  env.home = root / "home";
  env.path = root / "fake:/usr/bin:/bin";  // the shim finds pkexec on the installer's PATH
  auto out = install_fernwick(env, settings);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(lines(root / "record")[0], "dir=" + root / "home/.local/bin");
  EXPECT_EQ(pkexec_calls(), (std::vector<std::string>{
                                "[mkdir][-p][" + root / "home/.local/bin]",
                                "[fernwick][system-setup][--user][me]",
                                "[install][-m][0755][new][" + root / "home/.local/bin/fernwick]",
                            }));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallerDownload, FailuresLeaveNothingBehind) {
  server->set_reply("/install.sh", text("touch " + root / "ran" + "\n"));
  server->set_reply("/fails.sh", text("touch " + root / "ran" + "\necho no >&2\nexit 5\n"));
  FakeDaemon plain;  // would serve the same script in the clear
  ASSERT_TRUE(plain.ok());
  plain.set_reply("GET", "/install.sh", text("touch " + root / "ran" + "\n"));
  server->set_reply("/to-http",
                    Reply{.status = 302, .body = "", .content_type = "", .headers = {{"Location", plain.base() + "/install.sh"}}});
  paths::Env env;
  env.home = root / "home";
  env.path = root / "fake:/usr/bin:/bin";
  const channel::UpdateMethod installer{channel::UpdateMethod::Kind::Installer, std::nullopt};
  auto with_url = [&](const std::string& path) {
    InstallSettings s = settings;
    s.vendor.installer_url = server->base() + path;
    return s;
  };

  // Nothing to update: not a single request.
  paths::Env bare;
  bare.path = root / "nowhere";
  // Both checks come before any download: no fernwick on PATH for an update, and no HOME for a
  // repair. The server saw no request.
  EXPECT_EQ(install_update(bare, installer, settings).error(), "fernwick is not installed");
  EXPECT_EQ(install_fernwick(bare, settings).error(), "HOME is not set");
  EXPECT_TRUE(server->targets().empty());

  // A failed download: nothing written, nothing run.
  for (auto path : {"/to-http", "/missing"}) {
    // A refused redirect to http and a 404 both fail during the download, before any directory or
    // file is made.
    auto out = install_update(env, installer, with_url(path));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().starts_with("download the installer from " + server->base() + path)) << out.error();
    out = install_fernwick(env, with_url(path));
    EXPECT_TRUE(out.error().starts_with("download the installer from ")) << out.error();
  }
  EXPECT_FALSE(testing::read_file(root / "ran").has_value());
  EXPECT_TRUE(pkexec_calls().empty());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(plain.requests().size(), 0u);

  // A failing installer: its error, and the directory removed all the same.
  auto out = install_update(env, installer, with_url("/fails.sh"));
  // The installer ran (the ran file exists) and failed with status 5, yet the private directory is
  // still removed.
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().ends_with("/install.sh` failed (exit status: 5): no")) << out.error();
  EXPECT_TRUE(testing::read_file(root / "ran").has_value());
  EXPECT_TRUE(leftovers().empty());

  // No place for the private directory: downloaded, but nothing written or run.
  ::unlink((root / "ran").c_str());
  // The download from the default URL succeeds, then creating the private directory fails, so the
  // script never runs.
  ScopedEnv missing("TMPDIR", root / "no-such-dir");
  out = install_fernwick(env, settings);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("create " + root / "no-such-dir/fernwick-install-")) << out.error();
  EXPECT_FALSE(testing::read_file(root / "ran").has_value());
}

// begin_update_install takes the pending offer's method and marks installing.
// finish_update_install clears installing and drops the offer only on success.
TEST(UpdateInstallCommand, OneAtATimeAndTheOfferGoesOnlyOnSuccess) {
  TempDir home;
  paths::Env env;
  env.home = home.path();
  // A fresh Shared holds no offer, so begin refuses and installing stays false.
  shared::Shared shared(lib::local_target(env), daemon_status::DaemonState{daemon_status::Stopped{}}, {});
  EXPECT_EQ(begin_update_install(shared).error(), "Fernwick is up to date.");
  EXPECT_FALSE(shared.installing.load());

  channel::UpdateOffer offer{.current = "1.0.0", .latest = "1.1.0", .how = "h", .command = "c",
                             .method = {channel::UpdateMethod::Kind::Apt, "sed x"}};
  *shared.update.lock() = offer;
  auto method = begin_update_install(shared);
  ASSERT_TRUE(method.has_value());
  EXPECT_EQ(*method, offer.method);
  EXPECT_EQ(begin_update_install(shared).error(), "An update is already being installed.");
  EXPECT_TRUE(shared.installing.load());

  EXPECT_EQ(finish_update_install(shared, std::unexpected(std::string("no network"))).error(), "no network");
  EXPECT_FALSE(shared.installing.load());
  EXPECT_EQ(*shared.update.lock(), offer);
  auto notice = *shared.notice.lock();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text, "Update failed: no network");

  ASSERT_TRUE(begin_update_install(shared).has_value());
  // Success clears the offer, so the next begin reports up to date.
  EXPECT_TRUE(finish_update_install(shared, std::string("done")).has_value());
  EXPECT_FALSE(shared.installing.load());
  EXPECT_FALSE(shared.update.lock()->has_value());
  EXPECT_EQ(begin_update_install(shared).error(), "Fernwick is up to date.");
}

}  // namespace
}  // namespace fernwick_desktop::install
