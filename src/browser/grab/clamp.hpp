#pragma once

// The grab payload rebuilt from scratch from what the page posted: only the known fields,
// each with its type, every text within its budget, every list capped, addresses made safe
// and secret-looking values removed; fields the page left out get their defaults.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace quillop::browser_grab::clamp {

// The computed styles kept: the output key, then the property name also taken as input.
struct StyleKey {
  std::string_view key;
  std::string_view property;
};

inline constexpr StyleKey kStyleKeys[] = {{"display", "display"},
                                          {"position", "position"},
                                          {"width", "width"},
                                          {"height", "height"},
                                          {"margin", "margin"},
                                          {"padding", "padding"},
                                          {"color", "color"},
                                          {"backgroundColor", "background-color"},
                                          {"border", "border"},
                                          {"borderRadius", "border-radius"},
                                          {"fontFamily", "font-family"},
                                          {"fontSize", "font-size"},
                                          {"fontWeight", "font-weight"},
                                          {"lineHeight", "line-height"},
                                          {"textAlign", "text-align"},
                                          {"zIndex", "z-index"}};

// x, y, width and height, each the member's number as a double (0 when missing or not a
// number); no range is imposed.
boost::json::object clamp_rect(boost::json::value const* value);

// null for an empty text (a missing value counts as empty), "[redacted]" for a secret-looking
// one, else the text cut to 500 characters.
boost::json::value nullable_metadata(boost::json::value const* value);

// The clamped payload with every key present, or nothing unless `payload` is an object whose
// "page" and "target" are objects.
std::optional<boost::json::object> clamp_grab_payload(boost::json::value const& payload);

}  // namespace quillop::browser_grab::clamp
