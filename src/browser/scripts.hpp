#pragma once

// The page scripts a browser pane runs at document start, compiled in from
// src/browser/scripts/*.js.

#include <string>
#include <string_view>

namespace quillop::browser::scripts {

// The chrome script with the token placeholder "__QUILLOP_OPEN_TOKEN__".
std::string_view init_script_template();
// The page extractor.
std::string_view page_extractor();
// The element picker with the operation placeholder "__QUILLOP_GRAB_OP_ID__", and the script
// that removes it again.
std::string_view grab_script_template();
std::string_view grab_teardown();

// The chrome script of one pane: the placeholder replaced by `token` (hex digits only).
std::string init_script(std::string_view token);

// The ASCII letters, digits, "-" and "_" of `op_id` in their order: what may stand inside the
// picker's string literal and in an event's operation id.
std::string filtered_op_id(std::string_view op_id);
// The picker of one grab: every placeholder replaced by `filtered_op_id(op_id)`.
std::string grab_script(std::string_view op_id);

}  // namespace quillop::browser::scripts
