/*
 * Checks a start-up report and turns it into one line of the unified log. The stage must be on a
 * fixed list and the window label must use a small set of characters. Both checks come before the
 * message is built, so a refused report gives the caller an error text and reaches no log.
 */
#include "log/boot_event.hpp"

#include "log/logger.hpp"
#include "text/utf8_prefix.hpp"

#include <algorithm>
#include <array>

namespace quillop::log {

namespace {

constexpr std::array<std::string_view, 11> kRendererBootStages = {
    "react-commit",
    "native-init-script",
    "react-root-created",
    "renderer-uncaught-error",
    "renderer-entry-evaluated",
    "renderer-unhandled-rejection",
    "theme-native-bootstrap-failed",
    "theme-native-bootstrap-skipped",
    "theme-native-bootstrap-complete",
    "theme-renderer-bootstrap-failed",
    "theme-renderer-bootstrap-complete",
};

constexpr std::size_t kMaxDetailChars = 2000;
constexpr std::size_t kMaxWindowLabelBytes = 64;

// The accepted characters include neither space nor '=', so a label cannot read as a further pair
// of the line: "main-1" passes, "main detail=x" does not.
bool is_valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxWindowLabelBytes) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

std::expected<void, std::string> record_renderer_boot_event(std::string_view stage, std::string_view window_label,
                                                            std::optional<std::string_view> detail) {
  if (std::find(kRendererBootStages.begin(), kRendererBootStages.end(), stage) == kRendererBootStages.end())
    return std::unexpected("Unknown renderer boot stage: " + std::string(stage));
  if (!is_valid_window_label(window_label)) return std::unexpected(std::string("Invalid renderer window label"));

  std::string cleaned;
  if (detail) {
    cleaned = text::utf8_prefix(*detail, kMaxDetailChars);
    // Turned into spaces here, line breaks do not show up as "\\n" escapes in the day file.
    std::replace_if(cleaned.begin(), cleaned.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  }
  // The level follows from the stage's spelling: "theme-native-bootstrap-skipped" is info,
  // "renderer-uncaught-error" is error. A new failure stage needs one of these three words to be
  // logged as an error.
  bool const failed = stage.find("failed") != std::string_view::npos ||
                      stage.find("error") != std::string_view::npos ||
                      stage.find("rejection") != std::string_view::npos;
  std::string message = "[boot] stage=" + std::string(stage) + " window=" + std::string(window_label);
  if (!cleaned.empty()) message += " detail=" + cleaned;
  unified_log(failed ? LogLevel::error : LogLevel::info, std::move(message));
  return {};
}

}  // namespace quillop::log
