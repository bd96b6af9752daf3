#pragma once

// The application's version, fixed at build time; the same text the updater compares and
// the device identity reports.

#include <string_view>

namespace quillop::infra {

inline constexpr std::string_view kAppVersion = "0.1.0";

}  // namespace quillop::infra
