#pragma once

// The scale factor integration tests put in an area's timing variable.

#include <optional>
#include <string_view>

namespace quillop::runtime {

// The scale a text names: a positive decimal of at most 1000, the whole text; nothing otherwise.
std::optional<double> parse_timing_scale(std::string_view text);

}  // namespace quillop::runtime
