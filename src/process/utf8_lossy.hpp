#pragma once

// Bytes from the system (process arguments, paths, shell output) as text: every byte sequence
// that is not valid UTF-8 is replaced by U+FFFD, one replacement per maximal invalid part.

#include <string>
#include <string_view>

namespace quillop::process {

std::string utf8_lossy(std::string_view bytes);

}  // namespace quillop::process
