#include "browser/scripts.hpp"

namespace quillop::browser::scripts {

std::string init_script(std::string_view token) {
  static constexpr std::string_view placeholder = "__QUILLOP_OPEN_TOKEN__";
  std::string text(init_script_template());
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + token.size()))
    text.replace(at, placeholder.size(), token);
  return text;
}

}  // namespace quillop::browser::scripts
