#include "daemon_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "body_sink.h"
#include "fileio.h"
#include "json.h"
#include "localproof.h"
#include "text.h"

namespace fernwick_desktop::daemon_client {
namespace {

constexpr long kConnectTimeoutMs = 2000;
constexpr long kOverallTimeoutMs = 5000;
// A daemon answer is small; anything this large is not one.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// An admin token is a short line; the file is read no further than this.
constexpr std::size_t kMaxTokenFile = 1024 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether the final answer's head has arrived: a failure after that is one
// of reading the body (the daemon did answer), not of getting an answer.
std::size_t note_head_line(char* data, std::size_t size, std::size_t n, void* done) {
  std::string_view line(data, size * n);
  auto* head_done = static_cast<bool*>(done);
  if (line.starts_with("HTTP/")) *head_done = false;  // also after an interim 1xx head
  else if (line == "\r\n" || line == "\n") *head_done = true;
  return size * n;
}

}  // namespace

// The connection pool, shared by every request of one client across threads.
struct Agent {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Agent() {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Agent*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Agent*>(p)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Agent() { curl_share_cleanup(share); }
};

DaemonClient::DaemonClient(std::string b) : base(std::move(b)), agent(std::make_unique<Agent>()) {}
DaemonClient::~DaemonClient() = default;

std::string DaemonError::display() const {
  switch (kind) {
    case Kind::NotAnswering: return "fernwick is not answering: " + text;
    case Kind::Refused: return fmt::format("fernwick refused (HTTP {}): {}", status, text);
    case Kind::Unexpected: return text;
    case Kind::NotOurs:
      return fmt::format(
          "what answers there is not this user's Fernwick daemon ({}), so the admin token was not sent; stop "
          "whatever else listens there and restart Fernwick",
          text);
  }
  return text;
}

ClientHandle daemon_client_new(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::make_shared<DaemonClient>(std::string(base));
}

std::expected<HttpReply, std::string> client_send(DaemonClient& client, Method method, std::string_view path,
                                                  const Headers& headers) {
  std::string url = client.base + std::string(path);
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(fmt::format("{}: cannot start an HTTP request", url));
  BodySink sink{kMaxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (auto& [k, v] : headers) list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
  if (method == Method::Post) list = curl_slist_append(list, "Content-Type:");  // no body, so no type
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, client.agent->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kOverallTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, BodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  bool head_done = false;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_head_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head_done);
  if (method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);

  HttpReply reply;
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (head_done && status > 0) {
      // The daemon answered; only its body (cut short, stalled, too large) failed.
      reply.status = static_cast<std::uint16_t>(status);
      reply.body_error = sink.too_large ? fmt::format("the answer is larger than {} bytes", kMaxBody) : cause;
      return reply;
    }
    return std::unexpected(fmt::format("{} {}: {}", method == Method::Get ? "GET" : "POST", url, cause));
  }
  reply.status = static_cast<std::uint16_t>(status);
  if (text::is_utf8(sink.body))
    reply.body = std::move(sink.body);
  else
    reply.body_error = std::string("the answer is not valid UTF-8");
  return reply;
}

DaemonError refused_from_reply(const HttpReply& reply) {
  std::string body = reply.body_error ? std::string() : reply.body;
  if (auto v = json::parse(body)) {
    if (auto e = v->get("error"); e && e->as_string()) return DaemonError::refused(reply.status, *e->as_string());
  }
  return DaemonError::refused(reply.status, std::string(text::cut_chars(text::trim(body), 200)));
}

std::expected<HttpReply, DaemonError> client_get(DaemonClient& client, std::string_view path) {
  auto reply = client_send(client, Method::Get, path);
  if (!reply) {
    localproof::forget_local_proof(client);
    return std::unexpected(DaemonError::not_answering(reply.error()));
  }
  if (reply->status >= 400) return std::unexpected(refused_from_reply(*reply));
  return std::move(*reply);
}

std::expected<void, DaemonError> client_post(DaemonClient& client, std::string_view path, std::string_view token) {
  if (auto proved = localproof::verify_local_daemon(client, token); !proved) return proved;
  Headers headers{{"X-Fernwick-Request", "1"}, {"Authorization", "Bearer " + std::string(token)}};
  auto reply = client_send(client, Method::Post, path, headers);
  if (!reply) {
    localproof::forget_local_proof(client);
    return std::unexpected(DaemonError::not_answering(reply.error()));
  }
  if (reply->status >= 400) return std::unexpected(refused_from_reply(*reply));
  return {};
}

std::expected<std::string, DaemonError> get_status_body(DaemonClient& client) {
  auto reply = client_get(client, "/api/status");
  if (!reply) return std::unexpected(reply.error());
  if (reply->body_error) return std::unexpected(DaemonError::unexpected("read /api/status: " + *reply->body_error));
  return std::move(reply->body);
}

// ---------------------------------------------------------------- admin token

std::expected<std::string, std::string> read_local_admin_token(const std::string& path) {
  std::string shown = fileio::display(path);
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(fmt::format("open local admin token {}: {}", shown, fileio::os_error(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("stat local admin token {}: {}", shown, fileio::os_error(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("local admin token {} is not a regular file", shown));
  if (st.st_uid != ::getuid())
    return std::unexpected(
        fmt::format("local admin token {} is owned by uid {}, not {}", shown, st.st_uid, ::getuid()));
  if ((st.st_mode & 077) != 0)
    return std::unexpected(fmt::format(
        "local admin token {} is readable by other users (mode {:o}); restart fernwick to replace it", shown,
        st.st_mode & 0777));
  auto data = fileio::read_all(fd.get(), kMaxTokenFile);
  if (!data) return std::unexpected(fmt::format("read local admin token {}: {}", shown, data.error().text));
  if (!text::is_utf8(*data))
    return std::unexpected(fmt::format("read local admin token {}: stream did not contain valid UTF-8", shown));
  std::string token(text::trim(*data));
  if (token.size() < 32) return std::unexpected(fmt::format("local admin token {} is shorter than 32 characters", shown));
  return token;
}

}  // namespace fernwick_desktop::daemon_client
