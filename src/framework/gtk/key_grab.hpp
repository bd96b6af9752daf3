#pragma once

// The summon key as an X11 key grab on the root window: the key of the shortcut with its
// modifiers, grabbed once more with each of Caps Lock and Num Lock so that those do not hide
// it. Presses and releases reach the handler on the main thread through the toolkit's event
// filter. Command grabs Control. No toolkit type in the header.

#include "framework/recorded_plugins.hpp"

#include <memory>

namespace quillop::framework::gtk {

// Requires: the display is open (`open_display`); used on the main thread only.
std::shared_ptr<KeyGrabber> make_key_grabber();

}  // namespace quillop::framework::gtk
