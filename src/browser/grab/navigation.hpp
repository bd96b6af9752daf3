#pragma once

// The host's end of the element grab: the pane's navigation guard offers it each address, and
// it takes the grab's two messages ("grab-result", "grab-cancel"), checks and clamps what the
// page sent, and tells the interface.

#include "browser/guest.hpp"

#include <string_view>

namespace quillop::browser_grab::navigation {

// True when `url` is a grab message (acted on, and to be blocked); false for every other
// address.
bool handle_grab_navigation(browser::PaneChannel const& pane, std::string_view url);

// Emits "browser:grab-cancel:<tab>" "navigation": the page moved on, ending any grab.
void notify_navigation_cancelled(browser::PaneChannel const& pane);

}  // namespace quillop::browser_grab::navigation
