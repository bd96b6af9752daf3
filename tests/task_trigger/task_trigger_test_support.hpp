#pragma once

// Shared by the task trigger tests: coded faults print as their code and message.

#include <ostream>

#include "task_trigger/detector_protocol.hpp"

namespace quillop::task_trigger {

inline void PrintTo(CodedError const& error, std::ostream* out) {
  *out << error.code << ": " << error.message;
}

}  // namespace quillop::task_trigger
