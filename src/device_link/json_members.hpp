#pragma once
// Reading the members of the JSON that sidecars, controllers and the account service send:
// a member that is missing or not a string counts as no text.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quillop::device_link {

// `members[key]` when it is a string; nothing otherwise.
inline std::optional<std::string_view> string_member(boost::json::object const& members, std::string_view key) {
  auto const* found = members.if_contains(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

// The same, as text: empty when it is missing or not a string.
inline std::string text_member(boost::json::object const& members, std::string_view key) {
  return std::string(string_member(members, key).value_or(std::string_view{}));
}

// The same of a value: empty also when `value` is not an object.
inline std::string text_member(boost::json::value const& value, std::string_view key) {
  auto const* members = value.if_object();
  return members == nullptr ? std::string() : text_member(*members, key);
}

}  // namespace quillop::device_link
