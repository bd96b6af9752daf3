#pragma once

#include <string>
#include <string_view>

namespace quillop::net {

// `url` as a log line may name it: without its query and fragment, which sign-in, share and
// provider addresses fill with codes, keys and tokens, and without a user name and password
// before the host. Text that does not read as a URL reference loses the same parts, found by
// their delimiters (a backslash ends the authority too, as browsers read web addresses).
std::string loggable_url(std::string_view url);

}  // namespace quillop::net
