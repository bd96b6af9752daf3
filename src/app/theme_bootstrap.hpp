#pragma once

// The main window's page-start script: before the interface's own code runs it aligns the
// interface's stored theme snapshot with the appearance mode read from `config.json` (once
// per native process, keyed by the run id) and reports start-up stages and renderer
// failures through `cmd_record_renderer_boot_event`.

#include <string>
#include <string_view>

namespace quillop::app::theme_bootstrap {

// The template with its three placeholders replaced, each once, by the JSON string literal
// of its value. Never fails.
std::string theme_bootstrap_script(std::string_view appearance_mode, std::string_view run_id,
                                   std::string_view window_label);

}  // namespace quillop::app::theme_bootstrap
