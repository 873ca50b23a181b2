/*
 * Builds a feedback report, sends it, and reads the service's answer. post_feedback gathers the
 * device id (reused from prefs, or made once from the kernel UUID and saved), the daemon's
 * headline and diagnostics, the OS line, and the trimmed message and email. It serialises them
 * with report_json and POSTs them under feedback_rules. parse_feedback_answer turns the status and
 * body into either a link or a message. feedback_send is the page-command entry and lets only the
 * window labelled "feedback" through.
 */
#include "feedback.h"

#include <chrono>

#include <fmt/format.h>

#include "fileio.h"
#include "http.h"
#include "paths.h"
#include "text.h"
#include "version.h"

namespace fernwick_desktop::feedback {
namespace {

// The feedback service: a redirect answer is the answer (nothing is posted
// twice or elsewhere), TLS 1.2 or later as for the installer (the report
// carries the diagnostics), and it answers with a link or a short error, so
// a larger answer is not one of its own.
http::Rules feedback_rules(const vendor::VendorSettings& vendor) {
  return http::Rules{
      .connect_timeout = std::chrono::milliseconds(10000),
      .overall_timeout = std::chrono::milliseconds(120000),
      .max_redirects = 0,
      .protocols = "http,https",
      .min_tls = http::MinTls::V1_2,
      .body_cap = 1024 * 1024,
      .proxy = http::Proxy::FromEnvironment,
      .ca_file = vendor.ca_file,
  };
}

// Both keys are optional, and a JSON null reads the same as a missing key.
struct Answer {
  std::optional<std::string> issue_url;
  std::optional<std::string> error;
};

// A body that is not an Answer reads as one with neither key.
Answer read_answer(std::string_view body) {
  auto parsed = json::parse_record(body, [](json::Reader& r) -> json::Result<Answer> {
    static constexpr std::string_view kKeys[] = {"issueUrl", "error"};
    static const json::Shape shape{"Answer", kKeys, 0};
    Answer answer;
    auto ok = r.read_struct(shape, [&](json::Reader& rr, std::size_t i) -> json::Result<void> {
      // A null is consumed and the field left empty, so "error": null gives no error text.
      auto null = rr.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
      auto s = rr.read_string();
      if (!s) return std::unexpected(s.error());
      (i == 0 ? answer.issue_url : answer.error) = std::move(*s);
      return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return answer;
  });
  // Any parse failure, whether non-JSON or wrong types, gives an empty Answer, so the status alone
  // decides the message.
  return parsed ? std::move(*parsed) : Answer{};
}

}  // namespace

bool is_valid_device_id(std::string_view id) {
  // A kernel UUID is 36 characters of hex digits and hyphens, so the one read in device_id passes.
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> device_id(shared::Shared& shared, const FeedbackSettings& settings) {
  {
    auto prefs = shared.prefs.lock();
    // A stored id that fails the check is replaced rather than sent.
    if (prefs->feedback_device_id && is_valid_device_id(*prefs->feedback_device_id)) return *prefs->feedback_device_id;
  }
  auto raw = fileio::read_text(settings.uuid_source);
  if (!raw) return std::unexpected("make a device id: " + raw.error().text);
  std::string id(text::trim(*raw));
  // An empty source, or one over 64 characters or with other punctuation, is refused with the text
  // quoted.
  if (!is_valid_device_id(id)) return std::unexpected("make a device id: unexpected " + text::quoted(id));

  // The id is saved before returning so later reports reuse it; a failed save fails the whole
  // call.
  auto saved = shared::change_prefs(shared, [&](paths::Prefs& p) { p.feedback_device_id = id; });
  if (!saved) return std::unexpected(saved.error());
  return id;
}

std::string app_version() { return fmt::format("fernwick-desktop {} (Linux)", kVersion); }

std::string report_json(const FeedbackReport& report) {
  json::Object object{
      {"title", report.title},
      {"body", report.body},
      {"appVersion", report.app_version},
      {"osVersion", report.os_version},
      {"diagnostics", report.diagnostics},
      {"deviceId", report.device_id},
  };
  // email is appended last and only when present, so the key is absent rather than null.
  if (report.email) object.emplace_back("email", *report.email);
  return json::to_compact(json::Value(std::move(object)));
}

std::expected<std::string, std::string> parse_feedback_answer(std::uint16_t status, std::string_view body) {
  Answer answer = read_answer(body);
  // On 2xx only issueUrl matters: 201 with {"error":"x"} and no issueUrl still gives the "without
  // an issue link" text. On any other status, e.g. 502 with an HTML page, there is no parsed
  // error, so the text becomes "answered HTTP 502."
  if (status >= 200 && status <= 299) {
    if (answer.issue_url) return std::move(*answer.issue_url);
    return std::unexpected(std::string("Fernwick's server filed the report without an issue link."));
  }
  if (answer.error) return std::unexpected(std::move(*answer.error));
  return std::unexpected(fmt::format("Fernwick's server answered HTTP {}.", status));
}

std::expected<std::string, std::string> post_feedback(shared::Shared& shared, std::string_view message,
                                                      std::string_view email, const FeedbackSettings& settings) {
  auto id = device_id(shared, settings);
  if (!id) return std::unexpected(id.error());

  // The shared status headline becomes the report's state line; the prefs lock below is held only
  // for reading notifications.
  std::string headline = shared::status_view(shared).headline;
  bool notifications = shared.prefs.lock()->notifications;
  std::string diagnostics = diag::diagnostics_report(*shared.target, headline, notifications, settings.diag);
  std::string os = diag::os_description(settings.diag);

  std::string body(text::trim(text::lossy(message)));
  // Invalid UTF-8 is replaced before trimming, and a message that trims to nothing is refused.
  if (body.empty()) return std::unexpected(std::string("Say what happened first."));
  // An email that trims to nothing is left out of the report.
  std::string address(text::trim(text::lossy(email)));

  FeedbackReport report{
      .title = "",
      .body = std::move(body),
      .app_version = app_version(),
      .os_version = std::move(os),
      .diagnostics = std::move(diagnostics),
      .device_id = std::move(*id),
      .email = address.empty() ? std::nullopt : std::optional<std::string>(std::move(address)),
  };
  auto answer = http::perform(feedback_rules(settings.vendor),
                              http::Request{
                                  .method = http::Method::Post,
                                  .url = settings.vendor.feedback_url + "/v1/feedback",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = report_json(report),
                              });
  // Only a failed transfer lands here, naming the URL and the cause; HTTP error statuses arrive as
  // answers and go through parse_feedback_answer.
  if (!answer)
    return std::unexpected(fmt::format("Fernwick's server couldn't be reached ({}: {}). Check your internet connection.",
                                       answer.error().url, answer.error().cause));
  // A body that could not be read whole, or not as text, counts as empty.
  std::string_view answer_text =
      !answer->body_error && text::is_utf8(answer->body) ? std::string_view(answer->body) : "";
  return parse_feedback_answer(answer->status, answer_text);
}

std::expected<json::Value, std::string> feedback_send(shared::Shared& shared, std::string_view caller,
                                                      std::string_view message, std::string_view email,
                                                      const FeedbackSettings& settings) {
  // Any other caller label is refused before anything is read or sent.
  if (caller != "feedback") return std::unexpected(std::string("Send Feedback runs in its own window."));
  auto link = post_feedback(shared, message, email, settings);
  if (!link) return std::unexpected(link.error());
  // The link is wrapped as {"issueUrl": link} for the page.
  return json::Value(json::Object{{"issueUrl", std::move(*link)}});
}

}  // namespace fernwick_desktop::feedback
