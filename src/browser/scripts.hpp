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

// The chrome script of one pane: the placeholder replaced by `token` (hex digits only).
std::string init_script(std::string_view token);

}  // namespace quillop::browser::scripts
