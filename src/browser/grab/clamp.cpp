/*
 * Rebuilds the payload of a grabbed page element as a new object of fixed shape, with strings cut
 * to a budget for their field. clamp_grab_payload refuses a payload only when it, its page or its
 * target is not an object; other absent or mistyped members fall back to values such as null,
 * zero, false or an empty list. Input members not asked for by name are left behind, and
 * attributes pass a name filter instead. The helpers read through member, which answers a shared
 * null for a missing key.
 */
#include "browser/grab/clamp.hpp"

#include "browser/grab/sanitize.hpp"
#include "text/case_mapping.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::browser_grab::clamp {
namespace {

namespace json = boost::json;
using sanitize::clamp_str;

// Gives member something lasting to refer to when a key is missing; a reference to a temporary
// would dangle.
json::value const kNull;

json::value const& member(json::object const& object, std::string_view key) {
  auto const* found = object.if_contains(key);
  return found ? *found : kNull;
}

// Null stands for both a missing key and a value that is not an object, so callers need one test.
json::object const* object_member(json::object const& object, std::string_view key) {
  auto const* found = object.if_contains(key);
  return found && found->is_object() ? &found->get_object() : nullptr;
}

// No text is parsed: the number 12 gives 12.0, the string "12" gives 0.
double number(json::value const& value) {
  return value.is_number() ? value.to_number<double>() : 0.0;
}

json::value text(std::string value) {
  return json::value(json::string(value));
}

// The first `cap` elements only, each cut to `budget`; empty results left out when
// `drop_empty`, secret-looking ones "[redacted]" when `redact`.
json::array text_list(json::value const& value, std::size_t cap, std::size_t budget,
                      bool drop_empty, bool redact) {
  json::array out;
  if (!value.is_array()) return out;
  auto const& in = value.get_array();
  // The cap counts elements read, not kept: with a cap of 6 and eight elements of which the first
  // two come out empty, at most four remain when empties are dropped.
  auto const count = std::min(cap, in.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto cut = clamp_str(in[i], budget);
    if (drop_empty && cut.empty()) continue;
    if (redact && sanitize::contains_secret(cut)) cut = std::string(sanitize::kRedacted);
    out.emplace_back(json::string(cut));
  }
  return out;
}

// Folds only `name`, so `lower` must already be in lower case.
bool same_ascii_letters(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The lower-cased name when it is safe. An ASCII name, the common case, is tested as it
// stands and lower-cased only when kept: full case mapping gives the same for ASCII, and a
// hostile page's thousands of other names then cost one look each.
std::optional<std::string> safe_lower_name(std::string_view name) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as ASCII.
  bool const ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // Mapping comes before the test because it can turn a non-ASCII letter into an ASCII one, as
    // with the Kelvin sign, which lower-cases to k.
    auto lower = text::to_lower(name);
    if (!sanitize::is_safe_attribute_name(lower)) return std::nullopt;
    return lower;
  }
  // Any name with the aria- prefix passes, others must equal a listed one: "ARIA-Label" matches on
  // its first five characters and is returned as "aria-label".
  bool const safe = (name.size() >= 5 && same_ascii_letters(name.substr(0, 5), "aria-")) ||
                    std::ranges::any_of(sanitize::kSafeAttributeNames,
                                        [&](std::string_view safe_name) { return same_ascii_letters(name, safe_name); });
  if (!safe) return std::nullopt;
  return text::to_ascii_lower(name);
}

json::object attributes(json::value const& value) {
  json::object out;
  if (!value.is_object()) return out;
  auto const& in = value.get_object();
  // Only the safe names are ordered.
  struct Kept {
    // Points into the input object, which is not modified while the list is in use.
    json::key_value_pair const* entry;
    std::string name;
  };
  std::vector<Kept> kept;
  for (auto const& entry : in) {
    if (auto name = safe_lower_name(entry.key())) kept.push_back({&entry, std::move(*name)});
  }
  // Sorting by the original key fixes the output order and also which duplicate wins. "ARIA-LABEL"
  // sorts before "aria-label" and both map to the same name, so the second assignment replaces the
  // first, whatever order the page sent.
  std::ranges::sort(kept, [](Kept const& a, Kept const& b) { return a.entry->key() < b.entry->key(); });
  for (auto const& [entry, name] : kept) {
    auto const cut = clamp_str(entry->value(), 2000);
    // The sanitizer receives the shortened text and the original value as well.
    out[name] = json::string(sanitize::sanitize_attribute(name, cut, entry->value()));
  }
  return out;
}

json::object accessibility(json::value const& value) {
  json::object const* in = value.is_object() ? &value.get_object() : nullptr;
  json::object out;
  // All four keys appear in the result, with null for those the input lacks.
  for (std::string_view key : {"role", "accessibleName", "ariaLabel", "ariaLabelledBy"})
    out[key] = nullable_metadata(in ? in->if_contains(key) : nullptr);
  return out;
}

json::object computed_styles(json::value const& value) {
  json::object const* in = value.is_object() ? &value.get_object() : nullptr;
  json::object out;
  for (auto const& style : kStyleKeys) {
    json::value const* found = nullptr;
    if (in) {
      found = in->if_contains(style.key);
      // The second spelling is tried only when the first key is absent; a null stored under the
      // first still counts as found.
      if (!found) found = in->if_contains(style.property);
    }
    // Each listed style gets an entry, empty when neither spelling is present, and styles outside
    // the list are dropped.
    out[style.key] = json::string(found ? clamp_str(*found, 500) : std::string());
  }
  return out;
}

}  // namespace

json::object clamp_rect(json::value const* value) {
  json::object const* in = value && value->is_object() ? &value->get_object() : nullptr;
  json::object out;
  for (std::string_view key : {"x", "y", "width", "height"})
    out[key] = in ? number(member(*in, key)) : 0.0;
  return out;
}

json::value nullable_metadata(json::value const* value) {
  // A null pointer is treated as JSON null, which lets callers pass if_contains results directly.
  auto cut = clamp_str(value ? *value : kNull, 500);
  if (cut.empty()) return nullptr;
  if (sanitize::contains_secret(cut)) return text(std::string(sanitize::kRedacted));
  return text(std::move(cut));
}

std::optional<json::object> clamp_grab_payload(json::value const& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto const& root = payload.get_object();
  auto const* page = object_member(root, "page");
  auto const* target = object_member(root, "target");
  if (!page || !target) return std::nullopt;

  auto selected = clamp_str(member(*target, "selectedText"), 500);
  // Nothing selected is given as null, not as an empty string.
  json::value selected_text = selected.empty() ? json::value(nullptr) : text(std::move(selected));

  json::object page_out;
  auto const& url = member(*page, "sanitizedUrl");
  page_out["sanitizedUrl"] = json::string(sanitize::sanitize_grab_url(
      url.is_string() ? std::string_view(url.get_string()) : std::string_view()));
  page_out["title"] = json::string(clamp_str(member(*page, "title"), 500));
  for (std::string_view key : {"viewportWidth", "viewportHeight", "scrollX", "scrollY"})
    page_out[key] = number(member(*page, key));
  auto const ratio = number(member(*page, "devicePixelRatio"));
  // Zero covers a missing ratio, a mistyped one and a real 0, and each becomes 1: the string "2"
  // reads as 0 and ends as 1, while the number 2 stays 2.
  page_out["devicePixelRatio"] = ratio == 0.0 ? 1.0 : ratio;
  page_out["capturedAt"] = json::string(clamp_str(member(*page, "capturedAt"), 100));

  json::object target_out;
  target_out["tagName"] = json::string(clamp_str(member(*target, "tagName"), 50));
  target_out["selector"] = json::string(clamp_str(member(*target, "selector"), 700));
  target_out["elementPath"] = json::string(clamp_str(member(*target, "elementPath"), 900));
  target_out["fullPath"] = json::string(clamp_str(member(*target, "fullPath"), 900));
  target_out["cssClasses"] = nullable_metadata(target->if_contains("cssClasses"));
  target_out["nearbyElements"] = text_list(member(*target, "nearbyElements"), 6, 160, true, true);
  target_out["selectedText"] = std::move(selected_text);
  auto const& fixed = member(*target, "isFixed");
  // The type test must come first, since get_bool requires a value that holds a bool. The string
  // "true" therefore gives false.
  target_out["isFixed"] = fixed.is_bool() && fixed.get_bool();
  target_out["reactComponents"] = nullable_metadata(target->if_contains("reactComponents"));
  target_out["sourceFile"] = nullable_metadata(target->if_contains("sourceFile"));
  target_out["textSnippet"] = json::string(clamp_str(member(*target, "textSnippet"), 200));
  target_out["htmlSnippet"] = json::string(clamp_str(member(*target, "htmlSnippet"), 4096));
  target_out["attributes"] = attributes(member(*target, "attributes"));
  target_out["accessibility"] = accessibility(member(*target, "accessibility"));
  target_out["rectViewport"] = clamp_rect(target->if_contains("rectViewport"));
  target_out["rectPage"] = clamp_rect(target->if_contains("rectPage"));
  target_out["computedStyles"] = computed_styles(member(*target, "computedStyles"));

  json::object out;
  out["page"] = std::move(page_out);
  out["target"] = std::move(target_out);
  out["nearbyText"] = text_list(member(root, "nearbyText"), 10, 200, false, false);
  out["ancestorPath"] = text_list(member(root, "ancestorPath"), 10, 200, true, true);
  // Set to null whatever the payload holds under this key; the member exists so that the result's
  // shape is constant.
  out["screenshot"] = nullptr;
  return out;
}

}  // namespace quillop::browser_grab::clamp
