#pragma once

// What a log entry's text may hold. One entry is one line: the day file writes the message
// and the ids with their control characters escaped, so outside text in a message (a file
// name, a command's argument) cannot start a line of its own. And a message is held to
// `kMaxLogMessageBytes` when its entry is made: a longer one keeps its head and ends with a
// marker that tells its whole size, so one huge argument cannot flood the day file or the
// interface.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillop::log {

// The most bytes a message keeps, its cut marker included.
inline constexpr std::size_t kMaxLogMessageBytes = 16384;

// `message` when it fits in `kMaxLogMessageBytes`; otherwise its head (never splitting a
// UTF-8 sequence) followed by " …[cut, <n> bytes in all]", the whole within the bound. A
// bounded message is returned as it is.
std::string bounded_log_message(std::string message);

// `text` with each control character below U+0020 escaped: "\\n", "\\r", and "\\u00xx" (two
// lower-case hex digits) for the others. Every other byte is copied.
std::string escape_log_text(std::string_view text);

}  // namespace quillop::log
