#pragma once

// The UTF-8 byte-order mark, accepted at the start of text read from disk, never written.

#include <string_view>

namespace quillop::fs {

// `text` after one leading EF BB BF, or `text` unchanged; a view into the argument.
std::string_view strip_bom(std::string_view text);

}  // namespace quillop::fs
