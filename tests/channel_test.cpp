// Versions, the latest-version choice, apt detection over fixture folders,
// the channel fix and the offer's JSON.
#include "channel.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace fernwick_desktop::channel {
namespace {

using testing::TempDir;

// kDomain is the host that every apt check below looks for in a source's URL; the "other vendor"
// and "elsewhere" cases fail only because their host is not this one.
constexpr std::string_view kDomain = "fernwick.example";
// kInstaller is passed to make_offer, and the expected curl command in MakeOffer spells out this
// same URL, so the two must change together.
constexpr std::string_view kInstaller = "https://fernwick.example/install.sh";

// The cases show the accepted shape: white space and leading lower-case v characters, more than
// one too, are trimmed, then everything from the first '-', '+' or space is cut, and exactly three
// decimal fields must remain. "1.2.-3" is cut to "1.2." and fails on the empty third field, and
// "+1.2.3" is cut to nothing. Leading zeros are fine, each field must fit in 64 bits, and an
// upper-case V or a tab rejects the text.
TEST(ParseVersion, AcceptsThreeNumbersAfterTrimmingAndCutting) {
  // A want of nullopt marks text that parse_version must reject.
  struct Case {
    std::string text;
    std::optional<Version> want;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {" v1.5.0\n", Version{1, 5, 0}},
      {"vv1.0.0", Version{1, 0, 0}},
      {"1.4.0-rc.1", Version{1, 4, 0}},
      {"1.4.2+build.7", Version{1, 4, 2}},
      {"1.4.2 (stable)", Version{1, 4, 2}},
      {"1.4.2-", Version{1, 4, 2}},
      {"01.002.3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"V1.0.0", std::nullopt},
      {"1.4", std::nullopt},
      {"1.4.2.1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.a.2", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2.3\t4", std::nullopt},
      {"", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_version(c.text);
    // Presence is asserted first so the dereference below never reaches an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(*got == *c.want) << c.text;
    }
  }
  // Fields compare as numbers, major first: 10 beats 9 in the minor field, though "1.10.0" sorts
  // before "1.9.99" as text.
  EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.99"));  // numbers, not text
  EXPECT_GT(*parse_version("2.0.0"), *parse_version("1.99.99"));
}

// The beta text wins, returned as given with its suffix (for example "1.6.0-rc.1"), only when it
// parses and its triple is strictly greater than the stable one. Equal triples and an unparsable
// beta keep the stable text. An unparsable stable loses to any parsable beta, and when neither
// parses the stable text comes back unchanged.
TEST(ChooseLatestVersion, BetaOnlyWhenParsedAndNewer) {
  struct Case {
    std::string stable;
    // nullopt here means no beta text is passed at all.
    std::optional<std::string> beta;
    std::string want;
  } cases[] = {
      {"1.5.0", "1.6.0-rc.1", "1.6.0-rc.1"},
      {"1.5.0", "1.5.0", "1.5.0"},
      {"1.5.0", "v1.5.0-rc.2", "1.5.0"},  // equal triples: the stable text
      {"1.5.0", "1.4.9", "1.5.0"},
      {"1.5.0", "next", "1.5.0"},
      {"1.5.0", std::nullopt, "1.5.0"},
      {"garbage", "1.0.0", "1.0.0"},
      {"garbage", "also garbage", "garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_latest_version(c.stable, c.beta), c.want) << c.stable;
}

// A fixture file written into the temporary sources folder; name is relative to that folder.
struct File {
  std::string name;
  std::string content;
};

// In these cases only names ending in .list or .sources with a stem before the dot are read, so
// ".list" and "fernwick.list.save" are ignored. A match needs an uncommented deb line or deb822
// URIs naming kDomain, and a '#' after leading spaces still comments the line out. CRLF line ends
// are accepted, and the undecodable notes.txt causes no error because it is never read.
TEST(InstalledFromApt, ScansListAndSourcesFiles) {
  struct Case {
    std::string label;
    std::vector<File> files;
    bool want;
  } cases[] = {
      {"empty folder", {}, false},
      {"deb line", {{"fernwick.list", "deb https://fernwick.example/apt stable main\n"}}, true},
      {"deb822 file", {{"vendor.sources", "Types: deb\nURIs: https://fernwick.example/apt\nSuites: stable\n"}}, true},
      {"line ends", {{"a.list", "# x\r\ndeb https://fernwick.example/apt stable main\r\n"}}, true},
      {"commented", {{"a.list", "# deb https://fernwick.example/apt stable main\n"}}, false},
      {"indented comment", {{"a.list", "   # deb https://fernwick.example/apt stable main\n"}}, false},
      {"other vendor", {{"a.list", "deb https://deb.debian.org/debian bookworm main\n"}}, false},
      {"other extension", {{"fernwick.list.save", "deb https://fernwick.example/apt stable main\n"}}, false},
      {"dot file", {{".list", "deb https://fernwick.example/apt stable main\n"}}, false},
      {"binary elsewhere", {{"notes.txt", "\xff\xfe"}, {"b.list", "deb https://fernwick.example/apt beta main\n"}}, true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder so files from one case cannot decide the next.
    TempDir dir;
    for (const auto& f : c.files) testing::write_file(dir / f.name, f.content);
    // fernwick_list points into the scanned folder, so in the "deb line" case the file that
    // matches is that list itself.
    auto got = installed_from_apt({.sources_dir = dir.path(), .fernwick_list = dir / "fernwick.list"}, kDomain);
    // A scan error would leave got holding text, which the assertion prints with the case label.
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

// Only a folder that does not exist means "not apt". Any other failure becomes "read <path>:
// <reason>": a plain file in the folder's place, undecodable bytes inside a .list file, or a
// directory named like a .list file.
TEST(InstalledFromApt, MissingFolderIsNotAptOtherFailuresAreErrors) {
  TempDir dir;
  auto missing = installed_from_apt({.sources_dir = dir / "nope"}, kDomain);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  testing::write_file(dir / "file", "");
  EXPECT_EQ(installed_from_apt({.sources_dir = dir / "file"}, kDomain).error(),
            "read " + dir / "file" + ": Not a directory");

  TempDir bad;
  testing::write_file(bad / "a.list", "deb https://fernwick.example/\xff stable main\n");
  EXPECT_EQ(installed_from_apt({.sources_dir = bad.path()}, kDomain).error(),
            "read " + bad / "a.list" + ": stream did not contain valid UTF-8");

  TempDir sub;
  // mkdir must succeed, or the "Is a directory" expectation below would test nothing.
  ASSERT_EQ(::mkdir((sub / "sub.list").c_str(), 0755), 0);
  EXPECT_EQ(installed_from_apt({.sources_dir = sub.path()}, kDomain).error(),
            "read " + sub / "sub.list" + ": Is a directory");
}

// Lines for other hosts are skipped, and the first source naming kDomain decides. For a deb line
// the suite is the word after the URL, with any bracketed options skipped. A vendor line without a
// suite gives nullopt even when a later line has one, and deb-src lines never count. In deb822 the
// first word of Suites: is taken, split on any Unicode white space, and an empty Suites: also ends
// the search with nullopt.
TEST(AptSuite, FirstVendorSourceLineDecides) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"deb [signed-by=/usr/share/keyrings/fernwick.gpg arch=amd64] https://fernwick.example/apt stable main", "stable"},
      {"deb https://fernwick.example/apt beta main", "beta"},
      {"deb https://deb.debian.org/debian bookworm main\ndeb https://fernwick.example/apt beta main", "beta"},
      {"# deb https://fernwick.example/apt old main\n  deb https://fernwick.example/apt beta main  ", "beta"},
      {"deb https://fernwick.example/apt", std::nullopt},
      {"deb https://fernwick.example/apt\ndeb https://fernwick.example/apt beta main", std::nullopt},
      {"deb-src https://fernwick.example/apt stable main", std::nullopt},
      {"Types: deb\nURIs: https://fernwick.example/apt\nSuites: stable\nComponents: main\n", "stable"},
      {"Suites:   beta  stable\nURIs: https://fernwick.example/apt", "beta"},
      {"Suites:\u3000beta\nURIs: https://fernwick.example/apt", "beta"},  // Unicode white space splits too
      {"Suites: stable\nURIs: https://elsewhere.example/apt", std::nullopt},
      {"Suites:\nURIs: https://fernwick.example/apt\ndeb https://fernwick.example/apt beta main", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apt_suite(c.text, kDomain), c.want) << c.text;
}

// The apt offer every ApplyChannelFix case starts from, and the value a case that must change
// nothing is compared against afterwards.
UpdateOffer apt_offer() {
  return UpdateOffer{"1.0.0", "1.1.0", "Update it with apt:", std::string(kAptCommand),
                     UpdateMethod{UpdateMethod::Kind::Apt, std::nullopt}};
}

// The offer is rewritten only for a one-line deb entry whose suite differs from the wanted one.
// The sudo sed swaps " stable main" and " beta main" in the list. A suite already right, a deb822
// file, a missing or undecodable list, or a line without a suite leave the offer as it was. So do
// suites holding a quote, "$(", a slash or a leading dash, all of which would otherwise end up
// inside the root command.
TEST(ApplyChannelFix, PointsAptAtTheWantedSuite) {
  TempDir dir;
  const std::string list = dir / "fernwick.list";
  const std::string to_beta = "sudo sed -i 's/ stable main/ beta main/' " + list;
  const std::string to_stable = "sudo sed -i 's/ beta main/ stable main/' " + list;
  struct Case {
    std::optional<std::string> list_text;  // absent: no fernwick.list
    bool beta;
    std::optional<std::string> fix;        // absent: the offer stays as it was
  } cases[] = {
      {"deb [signed-by=/k.gpg] https://fernwick.example/apt stable main\n", true, to_beta},
      {"deb https://fernwick.example/apt beta main\n", false, to_stable},
      {"deb https://fernwick.example/apt stable main\n", false, std::nullopt},
      {"Suites: beta\nURIs: https://fernwick.example/apt\n", true, std::nullopt},
      {std::nullopt, true, std::nullopt},
      {"deb https://fernwick.example/apt \xff main\n", true, std::nullopt},
      {"deb https://fernwick.example/apt", true, std::nullopt},
      // Suites that would change the root command are left alone.
      {"deb https://fernwick.example/apt st'able main\n", true, std::nullopt},
      {"deb https://fernwick.example/apt $(reboot) main\n", true, std::nullopt},
      {"deb https://fernwick.example/apt a/b main\n", true, std::nullopt},
      {"deb https://fernwick.example/apt -stable main\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    ::unlink(list.c_str());
    if (c.list_text) testing::write_file(list, *c.list_text);
    UpdateOffer offer = apt_offer();
    apply_channel_fix(offer, c.beta, {.sources_dir = dir.path(), .fernwick_list = list}, kDomain);
    if (!c.fix) {
      EXPECT_EQ(offer, apt_offer()) << c.list_text.value_or("(none)");
      continue;
    }
    EXPECT_EQ(offer.how, "Point apt at your update channel and update:");
    // The sed step is joined to the update with &&, so the apt steps only run once the list was
    // rewritten.
    EXPECT_EQ(offer.command, *c.fix + " && sudo apt update && sudo apt install --only-upgrade fernwick");
    EXPECT_EQ(offer.method.kind, UpdateMethod::Kind::Apt);
    // substr(5) drops the five characters of "sudo ", so channel_fix holds the bare sed command.
    EXPECT_EQ(offer.method.channel_fix, c.fix->substr(5));
  }

  // An installer offer never gets an apt fix.
  testing::write_file(list, "deb https://fernwick.example/apt stable main\n");
  // An installer offer with a default method; even with a stable list and beta wanted, it must
  // come out equal to the copy taken before.
  UpdateOffer installer{"1.0.0", "1.1.0", "Run the installer again to update:", "x", {}};
  UpdateOffer before = clone_update_offer(installer);
  apply_channel_fix(installer, true, {.sources_dir = dir.path(), .fernwick_list = list}, kDomain);
  EXPECT_EQ(installer, before);
}

// Both texts follow parse_version's rules, and an offer exists only when latest is strictly
// greater. An unparsable current ("1.4", "") gives no offer and no error, while an unparsable
// latest is an error. current is kept as given ("1.4.2-dev"), but latest loses its white space and
// v ("v1.5.0\n" becomes "1.5.0") and keeps its suffix ("1.6.0-rc.1").
TEST(MakeOffer, ComparesVersionsAndNamesTheMethod) {
  // The installer command expected for kInstaller: the script is fetched with curl, limited to
  // https and TLS 1.2 or later, and piped to sh.
  const std::string curl = "curl --proto '=https' --tlsv1.2 -fsSL https://fernwick.example/install.sh | sh";
  struct Case {
    std::string current, latest;
    bool apt;
    std::optional<UpdateOffer> want;
  } cases[] = {
      {"1.4.2", "v1.5.0\n", false,
       UpdateOffer{"1.4.2", "1.5.0", "Run the installer again to update:", curl, {UpdateMethod::Kind::Installer, {}}}},
      {"v1.4.2-dev", " 1.5.0 ", true,
       UpdateOffer{"1.4.2-dev", "1.5.0", "Update it with apt:", std::string(kAptCommand), {UpdateMethod::Kind::Apt, {}}}},
      {"1.4.2", "1.6.0-rc.1", false,
       UpdateOffer{"1.4.2", "1.6.0-rc.1", "Run the installer again to update:", curl, {UpdateMethod::Kind::Installer, {}}}},
      {"1.5.0", "1.5.0", false, std::nullopt},
      {"1.6.0", "1.5.0", false, std::nullopt},
      {"1.4", "1.5.0", false, std::nullopt},
      {"", "1.5.0", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = make_offer(c.current, c.latest, c.apt, kInstaller);
    ASSERT_TRUE(got.has_value()) << c.current << " " << got.error();
    EXPECT_EQ(*got, c.want) << c.current << " -> " << c.latest;
  }
  // The error quotes latest after trimming, JSON-escaped: `  say "hi"\` plus a tab loses the outer
  // spaces and the tab, and its quotes and backslash gain backslashes.
  struct Bad {
    std::string latest, error;
  } bad[] = {
      {"<html>hello</html>", "the release feed says \"<html>hello</html>\", not a version"},
      {"  say \"hi\"\\\t", "the release feed says \"say \\\"hi\\\"\\\\\", not a version"},
      {"1.5", "the release feed says \"1.5\", not a version"},
  };
  for (const auto& b : bad) EXPECT_EQ(make_offer("1.0.0", b.latest, false, kInstaller).error(), b.error);
}

// No offer gives "null". Otherwise the result is an object indented by two spaces with only
// current, latest, how and command, in that order, so method and its channel_fix are left out.
// Strings are escaped: echo "a\b" comes out as "echo \"a\\b\"".
TEST(UpdateOfferJson, NullOrTheFourTextFields) {
  EXPECT_EQ(update_offer_json(std::nullopt), "null");
  UpdateOffer offer{"1.4.2", "1.5.0", "Update it with apt:", "echo \"a\\b\"",
                    {UpdateMethod::Kind::Apt, "sed -i x /etc/apt/sources.list.d/fernwick.list"}};
  EXPECT_EQ(update_offer_json(offer),
            "{\n"
            "  \"current\": \"1.4.2\",\n"
            "  \"latest\": \"1.5.0\",\n"
            "  \"how\": \"Update it with apt:\",\n"
            "  \"command\": \"echo \\\"a\\\\b\\\"\"\n"
            "}");
}

}  // namespace
}  // namespace fernwick_desktop::channel
