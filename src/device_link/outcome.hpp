#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <variant>

namespace quillop::device_link {

// An invocation's error code ("BAD_REQUEST", "REMOTE_DISABLED", "DECISION_EXPIRED",
// "DEVICE_OFFLINE", "INTERNAL"); only the code travels to the controller.
struct ActionCode {
  std::string code;
};

// What an action yields: the result value sent as "data", or an error code.
using ActionOutcome = std::variant<boost::json::value, ActionCode>;

}  // namespace quillop::device_link
