#pragma once

// The start-up stages that windows and the interface report, recorded in the day log.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::log {

// Records a start-up stage reported by a window's page script or the interface as one
// "[boot] stage=... window=..." line (Error level for failure stages). Fails, logging
// nothing, with "Unknown renderer boot stage: {stage}" or "Invalid renderer window label".
std::expected<void, std::string> record_renderer_boot_event(std::string_view stage, std::string_view window_label,
                                                            std::optional<std::string_view> detail);

}  // namespace quillop::log
