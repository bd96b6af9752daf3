#pragma once

// The application's version, fixed at build time; the same text the updater compares and
// the device identity reports.

#include <string_view>

namespace quillop::identity {

inline constexpr std::string_view kAppVersion = "1.25.3";

}  // namespace quillop::identity
