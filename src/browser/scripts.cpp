/*
 * Fills the placeholders of the page script templates, reducing an operation id to its permitted
 * characters first.
 */
#include "browser/scripts.hpp"

namespace quillop::browser::scripts {
namespace {

// The search resumes after the inserted value, so a value containing the placeholder is not
// expanded again. `placeholder` must not be empty, as an empty one matches at every position.
std::string replaced(std::string_view script, std::string_view placeholder, std::string_view value) {
  std::string text(script);
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

std::string init_script(std::string_view token) { return replaced(init_script_template(), "__QUILLOP_OPEN_TOKEN__", token); }

// Drops other characters instead of refusing the id: "a b/1" gives "ab1", and the result may be
// empty.
std::string filtered_op_id(std::string_view op_id) {
  std::string out;
  for (char const c : op_id) {
    bool const kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (kept) out.push_back(c);
  }
  return out;
}

std::string grab_script(std::string_view op_id) {
  return replaced(grab_script_template(), "__QUILLOP_GRAB_OP_ID__", filtered_op_id(op_id));
}

}  // namespace quillop::browser::scripts
