#pragma once

// What the main window does with a navigation: the program's own pages and the sign-in
// pages stay in it, ordinary web links, "mailto:" and "tel:" go to the system browser, and
// everything else is refused. The main window must never turn into a general browser.

#include "framework/app.hpp"

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>

namespace quillop::desktop {

enum class NavigationOutcome { stay = 0, system_browser = 1, block = 2 };

// The sign-in callback path, compared in full.
inline constexpr std::string_view sign_in_callback_path = "/v1/auth/wechat/callback";
// Settings of the build: the maker's web domain and account-service API host, which may
// receive the sign-in callback besides the account service's own host, and the social
// sign-in page's host, which stays whole.
inline constexpr std::string_view built_in_sign_in_hosts[] = {"quillop.invalid", "api.quillop.invalid"};
inline constexpr std::string_view social_sign_in_host = "open.weixin.qq.com";

// Decides by scheme, then (for http and https) by host and path; host comparisons are
// exact, with no suffix matching, and ports and queries play no part. `account_base_url` is
// the account service's base URL; one that does not parse, or has no host, allows no host.
NavigationOutcome classify_navigation(boost::urls::url_view url, std::string_view account_base_url);

// The same with the account service's base URL as it is configured now.
NavigationOutcome classify_navigation(boost::urls::url_view url);

// The main window's navigation hook: true lets the navigation proceed. An outside link is
// logged and handed to the system opener; any other refusal is logged at warn level. A text
// that does not parse as a URL is refused. Main thread.
bool guard_main_window_navigation(framework::AppHandle const& app, std::string const& url);

}  // namespace quillop::desktop
