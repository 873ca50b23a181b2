// scripts/install-deps with fake dpkg-query, apt-get, sudo and id first on
// PATH: apt is touched only when a package is missing, and then the package
// lists are updated before the missing packages are installed.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace fernwick_desktop {
namespace {

using testing::RunOptions;
using testing::TempDir;

// This file is tests/install_deps_test.cpp in the source tree.
const std::string kScript = FERNWICK_SOURCE_ROOT "/scripts/install-deps";
// The install command prefix every expected log shares, with the missing packages following it.
const std::string kInstall = "apt-get install -y -q --no-install-recommends";

TEST(InstallDeps, TouchesAptOnlyForMissingPackages) {
  struct Case {
    std::string name;
    std::string uid;
    // Each listed state is what the fake dpkg-query reports for that package; "absent" makes it
    // report no such package instead.
    std::string states;  // "package state" lines; every other package is installed
    bool has_dpkg = true;
    // Exit status the fake apt-get returns for "update"; status is the exit status expected of the
    // script.
    int update_status = 0;
    int status;
    // Expected log: one line per fake call, in call order.
    std::string log;
  } cases[] = {
      {"all installed", "0", "", true, 0, 0, "dpkg-query\n"},
      {"one missing, as root", "0", "libfmt-dev absent\n", true, 0, 0,
       "dpkg-query\napt-get update -q\n" + kInstall + " libfmt-dev\n"},
      {"half set up, as a user", "1000", "xvfb config-files\nwoff2 absent\n", true, 0, 0,
       "dpkg-query\nsudo\napt-get update -q\nsudo\n" + kInstall + " woff2 xvfb\n"},
      {"a failed update installs nothing", "0", "cmake unpacked\n", true, 100, 100, "dpkg-query\napt-get update -q\n"},
  };
  // As root apt-get runs directly; with uid 1000 each apt-get call goes through sudo, logged just
  // before it; "config-files" counts as missing like "absent"; and a failed update ends the script
  // with apt-get's status before any install.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_file(dir / "states", c.states);
    // The fake accepts only the exact -W and format arguments, exiting 2 otherwise, and exits 1
    // when any package is absent.
    if (c.has_dpkg)
      testing::write_script(dir / "bin/dpkg-query", R"(echo dpkg-query >> "$LOG"
[ "$1" = -W ] && [ "$2" = '-f=${Package} ${db:Status-Status}\n' ] || exit 2
shift 2
status=0
for p in "$@"; do
  state=installed
  while read -r name s; do [ "$name" = "$p" ] && state=$s; done < "$STATES"
  if [ "$state" = absent ]; then echo "dpkg-query: no packages found matching $p" >&2; status=1
  else echo "$p $state"; fi
done
exit $status
)");
    // The fake exits 3 unless DEBIAN_FRONTEND is noninteractive, so the script must set it in an
    // environment that also reaches apt-get through sudo.
    testing::write_script(dir / "bin/apt-get", R"(echo "apt-get $*" >> "$LOG"
[ "$DEBIAN_FRONTEND" = noninteractive ] || exit 3
if [ "$1" = update ]; then exit "$UPDATE_STATUS"; fi
)");
    // Logs, then runs its arguments in the same process environment.
    testing::write_script(dir / "bin/sudo", "echo sudo >> \"$LOG\"\nexec \"$@\"\n");
    testing::write_script(dir / "bin/id", "[ \"$1\" = -u ] && echo \"$FAKE_UID\"\n");
    // PATH holds only the fakes, and LOG, STATES, FAKE_UID and UPDATE_STATUS steer them.
    auto r = testing::run_program(RunOptions{.args = {kScript},
                                             .env = {{"PATH", dir / "bin"},
                                                     {"LOG", dir / "log"},
                                                     {"STATES", dir / "states"},
                                                     {"FAKE_UID", c.uid},
                                                     {"UPDATE_STATUS", std::to_string(c.update_status)}}},
                                  "/bin/bash");
    EXPECT_EQ(r.status, c.status) << r.err;
    // When nothing was called the log file never exists, so it reads as empty.
    EXPECT_EQ(testing::read_file(dir / "log").value_or(""), c.log);
  }
}

// With no dpkg-query on PATH every package counts as missing, and uid 0 means no sudo.
TEST(InstallDeps, WithoutDpkgInstallsEverything) {
  TempDir dir;
  testing::write_script(dir / "bin/apt-get", "echo \"apt-get $*\" >> \"$LOG\"\n");
  testing::write_script(dir / "bin/id", "echo 0\n");
  auto r = testing::run_program(RunOptions{.args = {kScript}, .env = {{"PATH", dir / "bin"}, {"LOG", dir / "log"}}},
                                "/bin/bash");
  EXPECT_EQ(r.status, 0) << r.err;
  auto log = testing::read_file(dir / "log").value_or("");
  // Only the ends of the package list are checked: it starts with cmake, ninja-build and g++ and
  // ends with ca-certificates.
  EXPECT_TRUE(log.starts_with("apt-get update -q\n" + kInstall + " cmake ninja-build g++ ")) << log;
  EXPECT_TRUE(log.ends_with(" ca-certificates\n")) << log;
}

}  // namespace
}  // namespace fernwick_desktop
