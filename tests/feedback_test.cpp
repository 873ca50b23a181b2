// Feedback submission: the device-id rule and the answer reading as tables,
// and whole submissions to a fake feedback service on 127.0.0.1 with the
// diagnostics taken from a fake daemon and fake `systemctl` and `uname`.
#include "feedback.h"

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace fernwick_desktop::feedback {
namespace {

using testing::FakeDaemon;
using testing::Reply;
using testing::TempDir;

// Both length bounds are pinned: 7 and 65 characters fail, while 8 and 64 pass. An underscore, a
// space and a non-ASCII letter each fail, and eight hyphens pass, so a hyphen needs no letter or
// digit beside it.
TEST(DeviceIdRule, EightToSixtyFourLettersDigitsOrHyphens) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abcdefgh", true},
      {"abcdefg", false},
      {std::string(64, 'a'), true},
      {std::string(63, 'Z') + "9", true},
      {std::string(65, 'a'), false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"abcd_efgh", false},
      {"abcd efgh", false},
      {"abcdefg\u00e9", false},
      {"--------", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_device_id(c.id), c.valid) << c.id;
}

// A status from 200 to 299 reads the body for a string "issueUrl". The 199 and 300 rows mark the
// edges of that range. An empty body, a null or numeric link, a repeated key or trailing text all
// give no_link. Outside that range, a string "error" is returned as it stands, even when empty;
// anything else gives a message naming the status.
TEST(ParseFeedbackAnswer, LinkOnSuccessElseTheServiceErrorOrTheStatus) {
  const std::string no_link = "Fernwick's server filed the report without an issue link.";
  struct Case {
    std::uint16_t status;
    std::string body;
    // A value is the issue link. An unexpected is the sentence shown to the user.
    std::expected<std::string, std::string> want;
  } cases[] = {
      {201, R"({"issueUrl":"https://x.example/issues/7"})", "https://x.example/issues/7"},
      {200, R"({"issueUrl":"u","error":null,"other":[1,{"a":2}]})", "u"},
      {299, R"(["u", null])", "u"},
      {200, "", std::unexpected(no_link)},
      {200, R"({"issueUrl":null})", std::unexpected(no_link)},
      {200, R"({"error":"only an error"})", std::unexpected(no_link)},
      {200, R"({"issueUrl":"a","issueUrl":"b"})", std::unexpected(no_link)},  // a repeated key: unreadable
      {200, R"({"issueUrl":5})", std::unexpected(no_link)},
      {200, R"({"issueUrl":"u"} trailing)", std::unexpected(no_link)},
      {400, R"({"error":"the text too long"})", std::unexpected("the text too long")},
      {400, R"({"error":""})", std::unexpected("")},
      {500, R"({"error":null,"issueUrl":"u"})", std::unexpected("Fernwick's server answered HTTP 500.")},
      {502, "<html><body>Bad Gateway</body></html>", std::unexpected("Fernwick's server answered HTTP 502.")},
      {302, "", std::unexpected("Fernwick's server answered HTTP 302.")},
      {199, R"({"issueUrl":"u"})", std::unexpected("Fernwick's server answered HTTP 199.")},
      {300, R"({"issueUrl":"u"})", std::unexpected("Fernwick's server answered HTTP 300.")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_feedback_answer(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(ReportJson, CompactWithItsKeysInOrder) {
  FeedbackReport report{.title = "",
                        .body = "it \"broke\"\nagain",
                        .app_version = app_version(),
                        .os_version = "Debian \u00b7 Linux 6",
                        .diagnostics = "Fernwick diagnostics\n",
                        .device_id = "abcdefgh",
                        .email = std::nullopt};
  // The custom raw-string delimiter is needed because the text contains `)"` right after "(Linux".
  const std::string head = R"j({"title":"","body":"it \"broke\"\nagain","appVersion":"fernwick-desktop 0.36.1 (Linux)",)j"
                           R"("osVersion":"Debian · Linux 6","diagnostics":"Fernwick diagnostics\n","deviceId":"abcdefgh")";
  EXPECT_EQ(report_json(report), head + "}");
  report.email = "me@example.com";
  EXPECT_EQ(report_json(report), head + R"(,"email":"me@example.com"})");
}

// The daemon's admin token. The submission tests check that it never appears in a posted body.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A private HOME whose daemon is a fake one, fake programs first on PATH,
// and a fake feedback service.
class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    ASSERT_TRUE(service.ok()) << service.error();
    // The fake daemon's home gets the same token and machine id that the daemon itself is built
    // with below.
    testing::write_daemon_home(home.path(), daemon, kToken, "abc");
    // The token reaches the report through the status answer; it must not reach the service.
    daemon.set_status_body(R"({"host":"h","version":"1.2.3","mode":"active","summary":[2,0,2,0,0],"t":")" + kToken +
                           R"("})");
    // The fake uname and systemctl sit in home/bin, which goes first on PATH, so the OS string and
    // the service state in the report come from these scripts.
    testing::write_script(home / "bin/uname", "echo FakeOS 9.9 x86_64\n");
    testing::write_script(home / "bin/systemctl", "echo 'Active: active (running)'\n");
    testing::write_file(home / "os-release", "PRETTY_NAME=\"Test OS 1\"\n");
    // The spaces and the newline around the id are trimmed: the posted deviceId is exactly kUuid.
    testing::write_file(home / "uuid", "  " + kUuid + "\n");
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The ScopedEnv is kept in path_ so the changed PATH lasts as long as the fixture.
    path_.emplace("PATH", home / "bin" + ":" + old);

    // The post goes to this base with "/v1/feedback" appended, as the unreachable-service message
    // shows.
    settings.vendor.feedback_url = service.base();
    settings.diag.os_release = home / "os-release";
    settings.uuid_source = home / "uuid";
    paths::Env env;
    env.home = home.path();
    // The Shared starts with default Prefs, so no feedback device id is stored yet.
    shared = std::make_shared<shared::Shared>(lib::local_target(env),
                                              daemon_status::DaemonState{daemon_status::Stopped{}}, paths::Prefs{});
    // A default 201 answer with a link. Single tests replace it.
    service.set_reply("POST", "/v1/feedback", Reply{.status = 201, .body = R"({"issueUrl":"https://x.example/7"})"});
  }

  // Returns nullopt when the file is absent. This tells whether a call wrote the settings.
  std::optional<std::string> settings_file() const {
    return testing::read_file(home / ".config/fernwick-desktop/settings.json");
  }
  // The service logs every request, so only posts to the feedback path are kept.
  std::vector<testing::Request> posts() const {
    std::vector<testing::Request> out;
    for (auto& r : service.requests())
      if (r.path == "/v1/feedback") out.push_back(r);
    return out;
  }

  TempDir home;
  FakeDaemon daemon{{.token = kToken, .machine_id = "abc"}};
  // A second fake with default options, used only as the feedback endpoint.
  FakeDaemon service;
  FeedbackSettings settings;
  std::shared_ptr<shared::Shared> shared;
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(Submission, PostsTheReportWithItsKeysInOrder) {
  // The message and the address carry surrounding whitespace. Both are trimmed, as the body and
  // email checks below show.
  auto link = post_feedback(*shared, "  It crashed.\n", " me@example.com ", settings);
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(*link, "https://x.example/7");

  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // If "It crashed" starts at offset p, its first space is at p+2. Any space or raw newline
  // earlier would be padding between JSON tokens.
  EXPECT_EQ(sent[0].body.find_first_of(" \n"), sent[0].body.find("It crashed") + 2);  // compact: the first space is the message's
  auto doc = json::parse(sent[0].body);
  ASSERT_TRUE(doc.has_value()) << sent[0].body;
  const json::Object* object = doc->as_object();
  ASSERT_NE(object, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *object) {
    keys.push_back(key);
    // Every value is a string, email included.
    EXPECT_NE(value.as_string(), nullptr) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "body", "appVersion", "osVersion", "diagnostics", "deviceId", "email"}));
  EXPECT_EQ(*doc->get("title")->as_string(), "");
  EXPECT_EQ(*doc->get("body")->as_string(), "It crashed.");
  EXPECT_EQ(*doc->get("appVersion")->as_string(), "fernwick-desktop 0.36.1 (Linux)");
  // The PRETTY_NAME from os-release and the fake uname output are joined by a middle dot.
  EXPECT_EQ(*doc->get("osVersion")->as_string(), "Test OS 1 \u00b7 FakeOS 9.9 x86_64");
  EXPECT_EQ(*doc->get("deviceId")->as_string(), kUuid);
  EXPECT_EQ(*doc->get("email")->as_string(), "me@example.com");

  const std::string& report = *doc->get("diagnostics")->as_string();
  EXPECT_TRUE(report.starts_with("Fernwick diagnostics\nApp: fernwick-desktop 0.36.1\nOS: Test OS 1 \u00b7 FakeOS 9.9 x86_64\n"))
      << report;
  // The State line carries the same headline that status_view gives. Notifications is "on" under
  // the default prefs.
  EXPECT_NE(report.find("\nState: " + shared::status_view(*shared).headline + "\nNotifications: on\n"), std::string::npos)
      << report;
  // The daemon's status answer is embedded with its "t" value replaced. The next check shows the
  // token appears nowhere in the body.
  EXPECT_NE(report.find("\"t\":\"[redacted]\"}"), std::string::npos) << report;
  EXPECT_EQ(sent[0].body.find(kToken), std::string::npos);

  // The new device id is kept in the settings and used from then on.
  EXPECT_EQ(shared->prefs.lock()->feedback_device_id, kUuid);
  // The settings file is written in a spaced style, hence ": " between key and value.
  EXPECT_NE(settings_file().value_or("").find("\"feedbackDeviceId\": \"" + kUuid + "\""), std::string::npos);
  // The uuid source now yields another id. The second post still sends kUuid, so a stored id wins
  // over a fresh one.
  testing::write_file(home / "uuid", "ffffffff-0000-0000-0000-000000000000\n");
  ASSERT_TRUE(post_feedback(*shared, "again", "", settings).has_value());
  auto second = json::parse(posts().at(1).body);
  EXPECT_EQ(*second->get("deviceId")->as_string(), kUuid);
  // get answers nullptr for a key that is absent.
  EXPECT_EQ(second->get("email"), nullptr);  // an empty address sends no key
}

// A stored id that passes is_valid_device_id is used unchanged. An absent or invalid one is
// replaced by the id read from the uuid source.
TEST_F(Submission, DeviceIdKeptOnlyWhenValid) {
  struct Case {
    std::optional<std::string> stored;
    std::string used;
  } cases[] = {
      {std::nullopt, kUuid},
      {"abcdefg", kUuid},
      {"abcd_efgh", kUuid},
      {"abcdefgh", "abcdefgh"},
      {std::string(64, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    ::unlink((home / ".config/fernwick-desktop/settings.json").c_str());
    shared->prefs.lock()->feedback_device_id = c.stored;
    auto id = device_id(*shared, settings);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, c.used);
    EXPECT_EQ(shared->prefs.lock()->feedback_device_id, c.used);
    // Only a new id is written to the settings file.
    EXPECT_EQ(settings_file().has_value(), c.used == kUuid) << c.stored.value_or("(none)");
  }
}

// Every failure carries the prefix "make a device id: ". A missing file gives the system's error
// text. Trimmed content that is not a valid id is quoted, with quote, backslash and control
// characters escaped. Bytes that are not UTF-8 give their own message.
TEST_F(Submission, DeviceIdFailures) {
  struct Case {
    std::optional<std::string> uuid;
    std::string error;
  } cases[] = {
      {std::nullopt, "make a device id: No such file or directory"},
      {" not a uuid!\n", "make a device id: unexpected \"not a uuid!\""},
      {"short\t\n", "make a device id: unexpected \"short\""},
      {"a\"b\\c\x01-long-enough\n", "make a device id: unexpected \"a\\\"b\\\\c\\u{1}-long-enough\""},
      {"\xff\xfe", "make a device id: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    ::unlink((home / "uuid").c_str());
    if (c.uuid) testing::write_file(home / "uuid", *c.uuid);
    EXPECT_EQ(device_id(*shared, settings).error(), c.error);
    // On failure nothing is stored in the prefs.
    EXPECT_EQ(shared->prefs.lock()->feedback_device_id, std::nullopt);
  }

  // A settings file that cannot be written is the error, unchanged; nothing is posted.
  testing::write_file(home / "uuid", kUuid + "\n");
  // With .config made a regular file, the settings directory cannot be created. post_feedback
  // returns that error before any request goes out.
  testing::write_file(home / ".config", "a file, not a directory");
  auto sent = post_feedback(*shared, "hello", "", settings);
  EXPECT_EQ(sent.error(), "create " + home / ".config/fernwick-desktop: Not a directory");
  EXPECT_TRUE(posts().empty());
}

// Whitespace-only messages, including a lone no-break space, are refused. The device id is still
// made and saved first, as the settings check shows.
TEST_F(Submission, EmptyMessageRefusedAfterTheDeviceIdIsMade) {
  for (std::string message : {"", "   \n\t", "\u00a0"}) {
    ::unlink((home / ".config/fernwick-desktop/settings.json").c_str());
    // Cleared each round, so each message makes and writes the id anew.
    shared->prefs.lock()->feedback_device_id.reset();
    EXPECT_EQ(post_feedback(*shared, message, "me@example.com", settings).error(), "Say what happened first.");
    EXPECT_NE(settings_file().value_or("").find(kUuid), std::string::npos);
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(Submission, ServiceAnswers) {
  // The pad is 1,048,576 bytes. With 1,000,000 of them plus the JSON around it, the answer stays
  // under 1 MiB and the link is read. With the whole pad it exceeds 1 MiB, the cut answer does not
  // parse, and no link is found.
  const std::string big_pad(1024 * 1024, 'p');
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {Reply{.status = 400, .body = R"({"error":"the text too long"})"}, std::unexpected("the text too long")},
      {Reply{.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"},
       std::unexpected("Fernwick's server answered HTTP 502.")},
      {Reply{.status = 200, .body = ""}, std::unexpected("Fernwick's server filed the report without an issue link.")},
      // The answer is read up to 1 MiB: a link inside a larger answer is not seen.
      {Reply{.status = 200, .body = R"({"issueUrl":"u","pad":")" + big_pad.substr(0, 1000000) + "\"}"}, "u"},
      {Reply{.status = 200, .body = R"({"issueUrl":"u","pad":")" + big_pad + "\"}"},
       std::unexpected("Fernwick's server filed the report without an issue link.")},
      {Reply{.status = 400, .body = "{\"error\":\"\xff\"}"}, std::unexpected("Fernwick's server answered HTTP 400.")},
  };
  for (const auto& c : cases) {
    service.set_reply("POST", "/v1/feedback", c.reply);
    // Only 40 characters of the body go into a failure message, since some bodies are over a
    // megabyte.
    EXPECT_EQ(post_feedback(*shared, "hi", "", settings), c.want) << c.reply.status << " " << c.reply.body.substr(0, 40);
  }
}

TEST_F(Submission, RedirectIsTheAnswerNotFollowed) {
  // The 307 points at a path that would answer 201 with a link. The result is the status message,
  // and that path sees no post, so redirects are not followed.
  service.set_reply("POST", "/v1/feedback",
                    Reply{.status = 307, .body = "", .headers = {{"Location", service.base() + "/elsewhere"}}});
  service.set_reply("POST", "/elsewhere", Reply{.status = 201, .body = R"({"issueUrl":"https://x.example/7"})"});
  EXPECT_EQ(post_feedback(*shared, "hi", "", settings).error(), "Fernwick's server answered HTTP 307.");
  EXPECT_EQ(service.count("POST", "/elsewhere"), 0u);
}

TEST_F(Submission, UnreachableService) {
  // Nothing is expected to listen on port 1 of the loopback address. The middle of the message,
  // the transport's own error, varies, so only the start and the end are checked.
  settings.vendor.feedback_url = "http://127.0.0.1:1";
  auto sent = post_feedback(*shared, "hi", "", settings);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Fernwick's server couldn't be reached (http://127.0.0.1:1/v1/feedback: "))
      << sent.error();
  EXPECT_TRUE(sent.error().ends_with("). Check your internet connection.")) << sent.error();
}

TEST_F(Submission, SendOnlyFromTheFeedbackWindow) {
  // The "main" window is refused before anything else happens: no post is made and no device id is
  // stored.
  EXPECT_EQ(feedback_send(*shared, "main", "hi", "", settings).error(), "Send Feedback runs in its own window.");
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(shared->prefs.lock()->feedback_device_id, std::nullopt);

  auto answer = feedback_send(*shared, "feedback", "hi", "", settings);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer from the "feedback" window is a JSON object holding only the issue link.
  EXPECT_EQ(json::to_compact(*answer), R"({"issueUrl":"https://x.example/7"})");
  EXPECT_EQ(posts().size(), 1u);
}

}  // namespace
}  // namespace fernwick_desktop::feedback
