#pragma once

// The quoted, escaped form in which messages and log lines show a text or a single
// character, so that control characters and invisible code points cannot disguise what
// was given. Escapes: \t, \n, \r, \0, a backslash before "\" and before the quote that
// encloses the form, and \u{hex} (lower-case hex, no leading zeros) for every other
// character that does not print on its own: controls, format characters, surrogates,
// private-use and unassigned code points, line and paragraph separators, every space
// separator other than the ASCII blank, and combining marks (Grapheme_Extend) that would
// otherwise attach to the quote. Everything else is written as itself.

#include <string>
#include <string_view>

namespace quillop::text {

// `text` between double quotes: "a\"b\n". Ill-formed UTF-8 is shown as U+FFFD.
std::string quote_debug(std::string_view text);

// `code_point` between single quotes: '\'' or 'é' or '\u{200b}'.
std::string quote_char_debug(char32_t code_point);

}  // namespace quillop::text
