// The three clients of the vendor's https services (the release feed, the
// installer download and the feedback submission) against one table of
// servers on 127.0.0.1: each client gets through only to a server whose
// certificate the vendor's CA file vouches for, made for the host it asked
// for, speaking TLS 1.2 or later.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_status.h"
#include "feedback.h"
#include "install.h"
#include "lib.h"
#include "shared.h"
#include "support/scoped_env.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "upgrade.h"

namespace fernwick_desktop {
namespace {

using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TlsServer;

using Answer = std::expected<std::string, std::string>;

struct Client {
  std::string name;
  std::string path;  // what it asks the server for
  std::function<Answer(const std::string& base, const std::string& ca_file)> call;
  std::string answer;  // when it gets through
  std::function<std::string(const std::string& base)> refusal;  // how its error starts otherwise
};

TEST(HttpsClients, TrustOnlyTheVendorCaForTheRightHostOverModernTls) {
  TempDir dir, other;
  auto good = testing::make_test_cert(dir.path());
  auto misnamed = testing::make_test_cert(other.path(), "DNS:fernwick.example");
  ASSERT_TRUE(good && misnamed);
  // Let this process's OpenSSL speak old protocols, so only the clients' own
  // minimum stands between them and a TLS 1.1 server. OpenSSL reads its
  // configuration once, when it is first set up in a process: that is why
  // nothing here touches TLS before the variable is set (ctest runs each
  // test in a process of its own).
  testing::write_file(dir / "openssl.cnf",
                      "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                      "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  ScopedEnv conf("OPENSSL_CONF", dir / "openssl.cnf");

  // The feedback report's diagnostics come from fake programs and no daemon.
  testing::write_script(dir / "bin/uname", "echo FakeOS 9.9 x86_64\n");
  testing::write_script(dir / "bin/systemctl", "exit 3\n");
  testing::write_file(dir / "uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
  const char* old_path = std::getenv("PATH");
  ScopedEnv path("PATH", dir / "bin" + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  paths::Env env;
  env.home = dir / "home";
  auto shared = std::make_shared<shared::Shared>(
      lib::local_target(env), daemon_status::DaemonState{daemon_status::Stopped{}}, paths::Prefs{});

  const Client clients[] = {
      {"update feed", "/latest.txt",
       [](const std::string& base, const std::string& ca_file) -> Answer {
         vendor::VendorSettings vendor;
         vendor.ca_file = ca_file;
         auto got = upgrade::fetch_text(base + "/latest.txt", vendor);
         if (!got) return std::unexpected(got.error().text);
         return *got;
       },
       "1.5.0\n", [](const std::string& base) { return base + "/latest.txt: "; }},
      {"installer", "/install.sh",
       [](const std::string& base, const std::string& ca_file) {
         install::InstallSettings s;
         s.vendor.installer_url = base + "/install.sh";
         s.vendor.ca_file = ca_file;
         return install::download_installer(s);
       },
       "echo hi\n", [](const std::string& base) { return "download the installer from " + base + "/install.sh: "; }},
      {"feedback", "/v1/feedback",
       [&](const std::string& base, const std::string& ca_file) {
         feedback::FeedbackSettings s;
         s.vendor.feedback_url = base;
         s.vendor.ca_file = ca_file;
         s.diag.os_release = dir / "os-release";
         s.uuid_source = dir / "uuid";
         return feedback::post_feedback(*shared, "hi", "", s);
       },
       "https://x.example/8",
       [](const std::string& base) { return "Fernwick's server couldn't be reached (" + base + "/v1/feedback: "; }},
  };

  struct Case {
    std::string name;
    const testing::TestCert& cert;  // the server's
    bool trust;                     // the vendor CA file is the server's certificate; else none
    int max_version;                // the server's highest TLS version; 0: no limit
    bool through;
  } cases[] = {
      {"no CA", *good, false, 0, false},
      {"the test CA", *good, true, 0, true},
      {"wrong host name", *misnamed, true, 0, false},
      {"TLS 1.1", *good, true, TLS1_1_VERSION, false},
  };
  for (const auto& c : cases) {
    TlsServer server({.cert_file = c.cert.cert, .key_file = c.cert.key, .max_version = c.max_version});
    ASSERT_TRUE(server.ok()) << c.name << ": " << server.error();
    server.set_reply("/latest.txt", Reply{.status = 200, .body = "1.5.0\n", .content_type = "text/plain"});
    server.set_reply("/install.sh", Reply{.status = 200, .body = "echo hi\n", .content_type = "text/plain"});
    server.set_reply("/v1/feedback", Reply{.status = 201, .body = R"({"issueUrl":"https://x.example/8"})"});
    std::vector<std::string> asked;
    for (const auto& client : clients) {
      auto got = client.call(server.base(), c.trust ? c.cert.cert : "");
      if (c.through) {
        EXPECT_EQ(got, client.answer) << client.name << ", " << c.name;
        asked.push_back(client.path);
      } else {
        ASSERT_FALSE(got.has_value()) << client.name << ", " << c.name << ": got through";
        EXPECT_TRUE(got.error().starts_with(client.refusal(server.base())))
            << client.name << ", " << c.name << ": " << got.error();
      }
    }
    EXPECT_EQ(server.targets(), asked) << c.name;
    // Against the old server no handshake completes. The server notes a
    // failed one on its own thread, perhaps just after the client gave up.
    if (c.max_version) {
      EXPECT_TRUE(testing::eventually([&] { return server.failed_handshakes() == std::ssize(clients); }))
          << c.name << ": " << server.failed_handshakes() << " failed handshakes";
    }
  }
}

}  // namespace
}  // namespace fernwick_desktop
