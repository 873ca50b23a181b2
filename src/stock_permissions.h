// The shell's own operations, as permission lists: for every operation an
// allow- and a deny- permission, and a default group per key. Nothing grants
// them as a whole; the access table names the few operations pages may use.
#pragma once

#include <span>
#include <string_view>

namespace fernwick_desktop::stock_permissions {

struct StockOperations {
  std::string_view key;                          // e.g. "core:window"
  std::span<const std::string_view> operations;  // permission names without allow-/deny-
  std::span<const std::string_view> defaults;    // members of the default group (allow- names)
};

// Every key but "core", which has no operations and groups the others' defaults.
std::span<const StockOperations> stock_operations();

}  // namespace fernwick_desktop::stock_permissions
