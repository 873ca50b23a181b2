#include "daemon_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fileio.h"
#include "json.h"
#include "text.h"
#include "weburl.h"

namespace fernwick_desktop::daemon_client {
namespace {

// Every daemon request: 2 s to connect, 5 s in all, no redirects, no proxy,
// and nothing sent to a socket of this machine that is not the user's or
// root's, whatever the request: a status answer from another user's
// listener is as false as a token sent there is lost.
const http::Rules kRules{
    .connect_timeout = std::chrono::milliseconds(2000),
    .overall_timeout = std::chrono::milliseconds(5000),
    .max_redirects = 0,
    .protocols = "http,https",
    // A daemon answer is small; anything this large is not one.
    .body_cap = 16 * 1024 * 1024,
    .proxy = http::Proxy::None,
    .check_answering_owner = true,
};

bool same_place(const weburl::Url& a, const weburl::Url& b) {
  return a.scheme == b.scheme && a.host_kind == b.host_kind && a.host == b.host &&
         a.port_or_known_default() == b.port_or_known_default();
}

}  // namespace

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
  std::string text(base);
  // Text that curl would read differently from our parser (a backslash
  // before an "@", say) must not decide where requests go: keep our reading.
  if (auto url = weburl::parse(base)) text = url->serialize();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return std::make_shared<DaemonClient>(std::move(text));
}

DaemonError SendFailure::error() const {
  return foreign ? DaemonError::not_ours(text) : DaemonError::not_answering(text);
}

std::expected<HttpReply, std::string> client_send(DaemonClient& client, Method method, std::string_view path,
                                                  const Headers& headers) {
  auto reply = client_send_to(client, method, path, headers, {});
  if (!reply) return std::unexpected(std::move(reply.error().text));
  return std::move(*reply);
}

std::expected<HttpReply, SendFailure> client_send_to(DaemonClient& client, Method method, std::string_view path,
                                                     const Headers& headers, const std::string& address, bool fresh) {
  std::string url = client.base + std::string(path);
  const char* verb = method == Method::Get ? "GET" : "POST";
  // The proof judged the base's host and port; no path may lead elsewhere.
  auto base = weburl::parse(client.base);
  auto full = weburl::parse(url);
  if (base && full && !same_place(*base, *full))
    return std::unexpected(SendFailure{fmt::format("{} {}: the path leads away from {}", verb, url, client.base)});
  http::Request request{method, url, headers};
  request.connect_to = address;
  request.fresh_connection = fresh;
  auto answer = http::perform(kRules, request, &client.agent);
  if (!answer && answer.error().owner_problem)
    return std::unexpected(SendFailure{*answer.error().owner_problem, false, true});
  if (!answer) {
    // Named, so a user can tell which of a name's addresses failed.
    std::string at = address.empty() ? std::string() : fmt::format(" (at {})", address);
    return std::unexpected(SendFailure{fmt::format("{} {}{}: {}", verb, answer.error().url, at, answer.error().cause),
                                       answer.error().not_listening});
  }

  HttpReply reply;
  reply.status = answer->status;
  if (answer->body_error)
    reply.body_error = std::move(answer->body_error);  // the daemon answered; only its body failed
  else if (text::is_utf8(answer->body))
    reply.body = std::move(answer->body);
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

void forget_local_proof(DaemonClient& client) { client.proof_cache.lock()->reset(); }

std::expected<HttpReply, DaemonError> client_get(DaemonClient& client, std::string_view path) {
  auto reply = client_send_to(client, Method::Get, path, {}, {});
  if (!reply) {
    forget_local_proof(client);
    return std::unexpected(reply.error().error());
  }
  if (reply->status >= 400) return std::unexpected(refused_from_reply(*reply));
  return std::move(*reply);
}

std::expected<Headers, DaemonError> token_headers(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(
          DaemonError::unexpected("the admin token has control characters in it, so it was not sent"));
  return Headers{{"X-Fernwick-Request", "1"}, {"Authorization", "Bearer " + std::string(token)}};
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
  // Non-blocking, so a FIFO in the token's place fails the regular-file
  // test below instead of waiting for a writer.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
