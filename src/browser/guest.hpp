#pragma once

// How the host watches and steers a pane, and the one road by which the pane's page talks to
// it: the page navigates a hidden frame to "quillop-internal://<message>/…?…", and the pane's
// navigation guard takes the message and blocks the navigation. Everything here runs inside
// the engine's callbacks on the main thread and answers at once: it parses, logs and emits,
// and waits for nothing but the page-context collector's short lock.
//
// "open-external" opens an address in the system's handler, so a page must not be able to
// send it on its own: the pane's chrome script carries a per-pane random token in its
// closure and posts it with the address, only for a trusted click; without the token
// (compared in constant time) the host opens nothing.

#include "browser/page_context.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quillop::browser {

// What a pane's hooks work through. Every member may be called on the main thread.
struct PaneChannel {
  std::string tab_id;
  // 32 lower-case hex digits, given to the pane's chrome script at creation.
  std::string open_token;
  EmitEvent emit;
  // Starts the system's handler for the address (without waiting).
  std::function<void(std::string const& url)> open_external;
  // Hands a page-context frame to the collector, under its lock.
  std::function<void(std::string_view url)> page_context;
};

namespace guest {

// True when `url` was a message of the channel ("chrome-key", "chrome-find",
// "open-external"): acted on, and to be blocked. False for other schemes and hosts.
bool handle_internal_navigation(PaneChannel const& pane, std::string_view url);

}  // namespace guest

// The pane's navigation guard, for the page and its frames: true allows the navigation.
bool pane_navigation_guard(PaneChannel const& pane, std::string const& url);

// The page-load hook: "browser:loading:<tab>" true at the start; false and then
// "browser:url-changed:<tab>" with the final address at the end.
void pane_page_load(PaneChannel const& pane, bool finished, std::string const& url);

// 32 lower-case hex digits from the system's random source.
std::string new_open_token();

// Equal texts, compared without an early exit on the first difference.
bool same_token(std::string_view given, std::string_view expected);

}  // namespace quillop::browser
