#pragma once

// The one place that turns an operating-system error number into the text the system's
// messages carry after their fixed prefix ("[config-io] Cannot fsync dir: " + text).

#include <string>
#include <system_error>

namespace quillop::base {

// The system's description of `error_number`, as strerror gives it.
std::string os_error_text(int error_number);

// The same for an error code of any category (its message).
std::string os_error_text(std::error_code const& code);

}  // namespace quillop::base
