/*
 * Sorts a URL the main window is about to load into stay, system browser or block, and acts on the
 * result. The navigation hook parses the text, the one-argument classifier adds the configured
 * account address, and the two-argument classifier holds the rules, tested from scheme to host to
 * path with the first match winning. Nothing is kept between calls.
 */
#include "desktop/nav_guard.hpp"

#include "desktop/external_open.hpp"
#include "framework/app_pages.hpp"
#include "log/logger.hpp"
#include "quillop_account/api.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quillop::desktop {
namespace {

// Folds A to Z by hand, so the result does not depend on the C locale and bytes outside ASCII pass
// through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Hosts as the URL Standard gives them: lower-case, brackets of an IPv6 literal kept.
std::string host_of(boost::urls::url_view url) { return lower_ascii(std::string(url.encoded_host_address())); }

std::optional<std::string> account_host(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  auto host = host_of(*parsed);
  // With an empty host turned into nullopt, a callback URL that has no host can never match it.
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

NavigationOutcome classify_navigation(boost::urls::url_view url, std::string_view account_base_url) {
  auto const allowed_account_host = account_host(account_base_url);
  auto const scheme = lower_ascii(url.scheme());
  if (scheme == "ipc" || scheme == "asset" || scheme == "about" || scheme == "quillop" || scheme == "quillop-internal" ||
      scheme == framework::app_page_scheme)
    return NavigationOutcome::stay;
  if (scheme == "tel" || scheme == "mailto") return NavigationOutcome::system_browser;
  if (scheme != "http" && scheme != "https") return NavigationOutcome::block;

  auto const host = host_of(url);
  if (host == "localhost" || host == "127.0.0.1" || host == "ipc.localhost" ||
      host == std::string(framework::app_page_scheme) + ".localhost")
    return NavigationOutcome::stay;
  if (host == social_sign_in_host) return NavigationOutcome::stay;
  if (url.encoded_path() == sign_in_callback_path) {
    if (allowed_account_host && host == *allowed_account_host) return NavigationOutcome::stay;
    for (auto const built_in : built_in_sign_in_hosts)
      if (host == built_in) return NavigationOutcome::stay;
  }
  return NavigationOutcome::system_browser;
}

NavigationOutcome classify_navigation(boost::urls::url_view url) {
  return classify_navigation(url, quillop_account::api::base_url());
}

bool guard_main_window_navigation(framework::AppHandle const& app, std::string const& url) {
  // This parser takes relative references too, so "/settings" parses and is refused only by the
  // scheme test.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme()) {
    log::unified_log(log::LogLevel::warn, fmt::format("[main-window] BLOCKED nav with scheme : {}", url));
    return false;
  }
  switch (classify_navigation(*parsed)) {
    case NavigationOutcome::stay:
      return true;
    case NavigationOutcome::system_browser:
      log::unified_log(log::LogLevel::info, fmt::format("[main-window] BLOCKED external nav → system browser: {}", url));
      spawn_external_open(app, url);
      // False cancels the load here, as the link has already been handed to the system opener.
      return false;
    case NavigationOutcome::block:
      log::unified_log(log::LogLevel::warn,
                       fmt::format("[main-window] BLOCKED nav with scheme {}: {}", lower_ascii(parsed->scheme()), url));
      return false;
  }
  return false;
}

}  // namespace quillop::desktop
