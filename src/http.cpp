/*
 * Sends each HTTP request through a curl easy handle that perform builds fresh for every call.
 * Before curl sees anything, the URL is reparsed by weburl, every header is checked for control
 * characters and any connect_to address is checked. Callback structs on perform's stack hold the
 * state of one transfer: BodySink gathers the body under the cap, HeadCount counts final heads,
 * and OwnerCheck can abort before the request goes out. A Pool lets its requests on any thread
 * share curl's connection and DNS caches, through a share handle guarded by mutexes the Pool owns.
 */
#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "port_owners.h"
#include "weburl.h"

namespace fernwick_desktop::http {
namespace {

// curl_global_init is not thread-safe and curl_easy_init would run it
// unguarded; every way into curl passes here first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects an answer up to the cap; a larger one stops the transfer instead
// of filling memory.
struct BodySink {
  // Bytes allowed in body; BodySink never lets body grow past it, so cap - body.size() cannot
  // wrap.
  std::size_t cap;
  std::string body{};
  bool too_large = false;

  static std::size_t write(char* data, std::size_t size, std::size_t n, void* sink) {
    auto* self = static_cast<BodySink*>(sink);
    // Example: cap 8 MiB, body already 100 bytes short of it, a 16384-byte chunk arrives:
    // too_large is set and returning 0 makes curl end the transfer with a write error, so rc is
    // not CURLE_OK.
    if (size * n > self->cap - self->body.size()) {
      self->too_large = true;
      return 0;
    }
    self->body.append(data, size * n);
    return size * n;
  }
};

// Counts the heads of final answers (interim 1xx heads do not count). One
// more than the redirects followed means the last answer's head arrived, so
// a failure after it is one of reading the body, not of getting an answer.
struct HeadCount {
  CURL* handle;
  long finals = 0;

  // curl hands one header line per call; the empty line ends a head, and at that moment
  // CURLINFO_RESPONSE_CODE is the code of that head.
  static std::size_t line(char* data, std::size_t size, std::size_t n, void* count) {
    std::string_view text(data, size * n);
    auto* self = static_cast<HeadCount*>(count);
    if (text == "\r\n" || text == "\n") {
      long code = 0;
      curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &code);
      // Proxy CONNECT heads never reach this callback because perform sets
      // CURLOPT_SUPPRESS_CONNECT_HEADERS, so they cannot inflate the count.
      if (code >= 200) ++self->finals;
    }
    return size * n;
  }
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A header line must stay one line with the name and value we meant.
bool header_is_clean(const std::string& name, const std::string& value) {
  // A name with ':' or a space would split differently on the wire; a value may keep tabs but not
  // CR or LF, so "a\r\nX: b" is refused.
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (is_control(c) || c == ':' || c == ' ') return false;
  for (unsigned char c : value)
    if (is_control(c) && c != '\t') return false;
  return true;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  // The handle is cleaned up before the lists it points to are freed.
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

// Runs once the connection is made or reused, before the request is sent.
struct OwnerCheck {
  std::optional<std::string> problem{};

  // Returning CURL_PREREQFUNC_ABORT makes curl stop before sending a byte; perform then reports
  // problem ahead of any other error.
  static int before_request(void* check, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto* self = static_cast<OwnerCheck*>(check);
    auto peer = port_owners::endpoint_from_text(peer_ip ? peer_ip : "", static_cast<std::uint16_t>(peer_port));
    auto local = port_owners::endpoint_from_text(local_ip ? local_ip : "", static_cast<std::uint16_t>(local_port));
    if (!peer || !local) {
      self->problem = fmt::format("cannot tell who holds port {} on this machine: the connection has no address",
                                  peer_port);
      return CURL_PREREQFUNC_ABORT;
    }
    if (auto checked = port_owners::check_answering(*local, *peer); !checked) {
      self->problem = std::move(checked.error());
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
};

}  // namespace

struct Pool::Impl {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value curl passes to the lock
  // callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

Pool::Pool() : impl_(std::make_unique<Impl>()) {
  global_init();
  Impl* impl = impl_.get();
  impl->share = curl_share_init();
  // The '+' turns the capture-free lambdas into the plain function pointers curl expects; USERDATA
  // below gives them impl.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[d].lock();
  });
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
    static_cast<Impl*>(p)->locks[d].unlock();
  });
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Pool::~Pool() { curl_share_cleanup(impl_->share); }

// Order: validate locally, configure one handle, perform, then classify: an owner problem wins,
// then no answer becomes a Failure, otherwise a Response whose body or body_error says how reading
// went.
std::expected<Response, Failure> perform(const Rules& rules, const Request& request, const Pool* pool) {
  auto parsed = weburl::parse(request.url);
  if (!parsed) return std::unexpected(Failure{request.url, 0, parsed.error()});
  const std::string url = parsed->serialize();
  for (const auto& [name, value] : request.headers)
    if (!header_is_clean(name, value))
      return std::unexpected(Failure{url, 0, "refusing to send a header that holds control characters"});

  // The text becomes part of a curl option whose fields colons separate.
  if (!request.connect_to.empty() && !port_owners::endpoint_from_address(request.connect_to))
    return std::unexpected(Failure{url, 0, "refusing to connect to " + request.connect_to});

  global_init();
  EasyHandle easy;
  if (!easy.h) return std::unexpected(Failure{url, 0, "cannot start an HTTP request"});
  CURL* h = easy.h;
  if (!request.connect_to.empty()) {
    // Any host and port of this request: the URL is the only one it has.
    easy.connect_to = curl_slist_append(nullptr, ("::" + request.connect_to).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connect_to);
  }
  for (const auto& [name, value] : request.headers)
    easy.headers = curl_slist_append(easy.headers, fmt::format("{}: {}", name, value).c_str());
  if (request.method == Method::Post && !request.body)
    easy.headers = curl_slist_append(easy.headers, "Content-Type:");  // no body, so no type
  // An empty "Expect:" stops curl from adding Expect: 100-continue to a POST and waiting for a 100
  // reply.
  easy.headers = curl_slist_append(easy.headers, "Expect:");

  BodySink sink{rules.body_cap};
  HeadCount heads{h};
  OwnerCheck owner;
  if (rules.check_answering_owner) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OwnerCheck::before_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &owner);
  }
  // Zeroed so errbuf[0] shows whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (pool) curl_easy_setopt(h, CURLOPT_SHARE, pool->impl().share);
  if (request.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps curl from using signals for timeouts, which would be unsafe with requests on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rules.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(rules.overall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, rules.protocols.c_str());
  if (rules.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, rules.max_redirects);  // a loop ends here, not at the time-out
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, rules.redirect_protocols.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!rules.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, rules.ca_file.c_str());
    // Clearing CAPATH leaves the given bundle as the only trust source.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (rules.min_tls == MinTls::V1_2) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // An empty proxy string makes curl ignore the proxy environment variables too.
  if (rules.proxy == Proxy::None) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, BodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeadCount::line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  if (request.method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl reads the body from our buffer during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  }
  CURLcode rc = curl_easy_perform(h);

  long status = 0;
  long redirects = 0;
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = effective ? effective : url;

  const bool answered =
      rc == CURLE_OK || (rc != CURLE_TOO_MANY_REDIRECTS && status > 0 && heads.finals > redirects);
  if (owner.problem) {
    Failure failure{std::move(final_url), redirects, *owner.problem};
    failure.owner_problem = std::move(owner.problem);
    return std::unexpected(std::move(failure));
  }
  if (!answered) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Only a refused or unroutable connection counts as not_listening; a time-out does not.
    return std::unexpected(Failure{std::move(final_url), redirects, std::move(cause), rc == CURLE_COULDNT_CONNECT});
  }
  Response response;
  response.status = static_cast<std::uint16_t>(status);
  response.url = std::move(final_url);
  response.redirects = redirects;
  // The head arrived but the transfer failed, so body stays empty and body_error explains why,
  // preferring the cap message over curl's own words.
  if (rc != CURLE_OK) {
    response.too_large = sink.too_large;
    response.body_error = sink.too_large ? fmt::format("the answer is larger than {} bytes", rules.body_cap)
                          : errbuf[0]    ? std::string(errbuf)
                                         : std::string(curl_easy_strerror(rc));
  } else {
    response.body = std::move(sink.body);
  }
  return response;
}

}  // namespace fernwick_desktop::http
