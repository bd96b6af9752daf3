/*
 * Asks the application's `ShellOpen` state to open a URL; an application without that state yields
 * an error value too, so a missing opener and a failed start share one warning.
 */
#include "desktop/external_open.hpp"

#include "framework/shell_open.hpp"
#include "log/logger.hpp"
#include "net/loggable_url.hpp"

#include <fmt/format.h>

namespace quillop::desktop {

void spawn_external_open(framework::AppHandle const& app, std::string const& url) {
  auto opener = app.try_state<framework::ShellOpen>();
  auto opened = opener ? opener->open(url) : std::expected<void, std::string>(std::unexpected(std::string("no opener")));
  if (!opened)
    log::unified_log(log::LogLevel::warn, fmt::format("[browser] spawn_external_open failed for {}: {}", net::loggable_url(url), opened.error()));
}

}  // namespace quillop::desktop
