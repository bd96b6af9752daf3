#pragma once

// Which of two version texts is newer, as the update check compares the feed's announcement
// with the running build and with a build already downloaded.

#include <string_view>

namespace quillop::updater {

// True when `a` names a strictly newer build than `b`. Leading lower-case "v"s are dropped
// and "+" build metadata is ignored. The numbers are the leading digits of each piece between
// full stops (one leading "+" accepted; a piece without digits or one that overflows 64 bits
// is dropped), compared position by position with a missing position counting as 0. When the
// numbers are equal, a pre-release (text after a "-") ranks below the same numbers without
// one, and two pre-releases compare identifier by identifier (numbers numerically and below
// words). So 1.10 > 1.9.9, 1.2 == 1.2.0, 1.2.2 < 1.2.3-beta < 1.2.3, 2.0.0-rc1 < 2.0.0.
bool is_version_greater(std::string_view a, std::string_view b);

}  // namespace quillop::updater
