#pragma once

// What a pane's page posts as an element grab is outside the program's control: these rules
// take secret-looking values, unsafe attribute names and unsafe addresses out of it, and cut
// texts to a budget counted in Unicode scalar values. Pure functions over JSON values.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillop::browser_grab::sanitize {

// Name fragments that mark a value as secret, in the order they are tried.
inline constexpr std::string_view kSecretFragments[] = {
    "access_token", "auth_token", "api_key", "apikey", "client_secret", "oauth_state", "x-amz-",
    "session_id",   "sessionid",  "csrf",    "secret", "password",      "passwd"};

// Attribute names kept besides "aria-" names of at least five characters.
inline constexpr std::string_view kSafeAttributeNames[] = {
    "id",  "class", "name",        "type", "role",   "href",  "src",
    "alt", "title", "placeholder", "for",  "action", "method"};

inline constexpr std::string_view kTruncatedMarker = " (truncated)";
inline constexpr std::string_view kRedacted = "[redacted]";

// True when the text, fully lower-cased, holds any secret fragment.
bool contains_secret(std::string_view text);

// An absolute http, https or file address without its query, fragment and user
// information, serialised with the scheme and host in lower case, a default port dropped and
// an empty path as "/"; "about:blank" as itself; the empty string for anything else.
std::string sanitize_grab_url(std::string_view text);

// `name` is already lower-cased.
bool is_safe_attribute_name(std::string_view name);

// The value kept for a safe attribute: `cut` is the value already cut to 2000 characters,
// `received` the value as the page sent it.
std::string sanitize_attribute(std::string_view name, std::string_view cut,
                               boost::json::value const& received);

// A string value of at most `budget` characters as it is; a longer one cut to its first
// `budget` characters plus " (truncated)", never inside a character; "" for a non-string.
std::string clamp_str(boost::json::value const& value, std::size_t budget);
std::string clamp_text(std::string_view text, std::size_t budget);

}  // namespace quillop::browser_grab::sanitize
