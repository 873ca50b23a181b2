// Feedback submission: what the user typed, with a device id, the program's
// version, the operating system and the diagnostics report, posted as one
// JSON document to the vendor's feedback service; the answer is the link to
// the issue the service filed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "diag.h"
#include "json.h"
#include "shared.h"
#include "vendor.h"

namespace fernwick_desktop::feedback {

struct FeedbackSettings {
  vendor::VendorSettings vendor = vendor::defaults();
  diag::DiagSettings diag{};
  std::string uuid_source = "/proc/sys/kernel/random/uuid";
};

// The posted record; its JSON keys come in this order.
struct FeedbackReport {
  std::string title;  // always empty
  std::string body;
  std::string app_version;
  std::string os_version;
  std::string diagnostics;
  std::string device_id;
  std::optional<std::string> email;  // left out when absent
};

// 8 to 64 ASCII letters, digits or "-".
bool is_valid_device_id(std::string_view id);

// The stored device id when it is valid; otherwise a new one made from the
// kernel's random UUID, stored in the settings and saved.
std::expected<std::string, std::string> device_id(shared::Shared& shared, const FeedbackSettings& settings = {});

// "fernwick-desktop {version} (Linux)".
std::string app_version();

// Compact JSON, keys in the record's order.
std::string report_json(const FeedbackReport& report);

// The service's answer: the issue link for a 2xx status that carries one,
// else the service's own error or a text naming the status.
std::expected<std::string, std::string> parse_feedback_answer(std::uint16_t status, std::string_view body);

// The whole submission: device id, diagnostics, the report, the POST and its
// answer. Blocks on the daemon, `systemctl`, `uname` and the network.
std::expected<std::string, std::string> post_feedback(shared::Shared& shared, std::string_view message,
                                                      std::string_view email, const FeedbackSettings& settings = {});

// The page command's body for the web view labelled `caller`: only the
// feedback window may send. Answers {"issueUrl": link}.
std::expected<json::Value, std::string> feedback_send(shared::Shared& shared, std::string_view caller,
                                                      std::string_view message, std::string_view email,
                                                      const FeedbackSettings& settings = {});

}  // namespace fernwick_desktop::feedback
