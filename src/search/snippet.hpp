#pragma once

// Short excerpts of a text around a match, for the task and thought search.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillop::search {

// A snippet of `text` around the first occurrence of `query` (already lower-cased by the
// caller) in the lower-cased text, a final and an inner sigma taken as one letter: up to
// max / 2 bytes on each side, widened to whole characters (one character more after the
// budget), with "…" where text was cut off. With no query, no text or no match: the first
// `max` characters of `text`, no ellipsis.
std::string make_snippet(std::string_view text, std::string_view query, std::size_t max);

}  // namespace quillop::search
