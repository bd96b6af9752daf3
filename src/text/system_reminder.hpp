#pragma once

// The "<system-reminder>" blocks that may precede the text of a user message in the
// session records. Search and memory maintenance look at the message without them.

#include <optional>
#include <string>
#include <string_view>

namespace quillop::text {

// The name of the first tag inside a leading reminder ("task-notification" for
// "<system-reminder>\n<task-notification>..."), or nothing when the text does not start
// (after white space) with a reminder whose first inner tag has an ASCII name. A view into
// the argument.
std::optional<std::string_view> leading_system_reminder_kind(std::string_view text);

// The text without up to eight leading reminder blocks, trimmed; an unterminated block
// covers the rest of the text. A text that does not start with a reminder comes back
// unchanged, leading white space included.
std::string strip_leading_system_reminder(std::string_view text);

}  // namespace quillop::text
