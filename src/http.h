// One HTTP request on libcurl for every client of the program: the daemon
// client, the release feeds, the installer download and the feedback
// submission. Each client states its rules; this module applies them the
// same way everywhere, and curl only ever sees a URL as our own parser
// wrote it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fernwick_desktop::http {

enum class Method { Get, Post };
enum class MinTls { Default, V1_2 };
enum class Proxy {
  None,            // never a proxy, whatever the environment says
  FromEnvironment  // curl's usual http_proxy/https_proxy/no_proxy
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What one client allows. Certificates are always verified.
struct Rules {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds overall_timeout{0};  // the request and reading its answer
  long max_redirects = 0;                        // 0: a redirect is the answer itself
  std::string protocols = "http,https";          // for the first URL (curl's list form)
  std::string redirect_protocols = "http,https"; // for every redirect followed
  MinTls min_tls = MinTls::Default;
  std::size_t body_cap = 0;  // larger answers are not read
  Proxy proxy = Proxy::None;
  // A CA bundle trusted instead of the system's. Only tests set it, to reach
  // a server whose certificate they made; verification stays on.
  std::string ca_file{};
  // Once connected (or a pooled connection is reused) and before a byte of
  // the request goes out, the socket that answers must be this user's or
  // root's when it is on this machine (port_owners::check_answering).
  bool check_answering_owner = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers{};
  // POST only. Absent: an empty body sent without a Content-Type.
  std::optional<std::string> body{};
  // "{IP address}:{port}" (an IPv6 address in brackets) to connect to in
  // place of whatever the URL's host resolves to; the URL, and so the Host
  // header, stay as they are. Empty: the URL's host decides.
  std::string connect_to{};
  // Over a new connection, not one the pool kept from an earlier request.
  bool fresh_connection = false;
};

struct Response {
  std::uint16_t status = 0;
  std::string body{};
  // The final answer's head arrived but its body could not be read whole
  // (cut short, stalled past the time-out, or over the cap).
  std::optional<std::string> body_error{};
  bool too_large = false;  // body_error is "the answer is larger than {cap} bytes"
  std::string url{};       // the URL of the final answer
  long redirects = 0;
};

// No answer at all: refused, unresolved, timed out, TLS, too many redirects,
// or a request this module would not send.
struct Failure {
  std::string url;  // the URL of the last request tried
  long redirects = 0;
  std::string cause;  // one line, in curl's words where curl failed
  // Nothing took the connection: refused, or no route to that address. A
  // connection that timed out is not this: something may hold it open.
  bool not_listening = false;
  // Nothing was sent: the socket that answered is not one the rules allow
  // (check_answering_owner), in port_owners' words.
  std::optional<std::string> owner_problem{};
};

// The connection pool of one client, shared by its requests on any thread.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends one request. The URL is parsed by weburl and curl is given that
// serialisation; a header whose name or value holds a control character
// (other than tab) is refused before anything is sent.
std::expected<Response, Failure> perform(const Rules& rules, const Request& request, const Pool* pool = nullptr);

}  // namespace fernwick_desktop::http
