#include "framework/access_scope.hpp"

#include <boost/json.hpp>

namespace quillop::framework {
namespace {

bool matches(std::string const& pattern, std::filesystem::path const& normal) {
  auto const& text = normal.native();
  if (pattern.ends_with("/**")) {
    auto folder = pattern.substr(0, pattern.size() - 3);
    return text.size() > folder.size() + 1 && text.starts_with(folder) && text[folder.size()] == '/';
  }
  return text == pattern;
}

}  // namespace

bool AccessScope::is_allowed(std::filesystem::path const& path) const {
  if (!path.is_absolute()) return false;
  auto normal = path.lexically_normal();
  if (normal.native().size() > 1 && normal.native().ends_with('/')) normal = normal.parent_path();
  for (auto const& pattern : deny) {
    if (matches(pattern, normal)) return false;
    // Denying a folder's contents denies the folder itself too.
    if (pattern.ends_with("/**") && normal.native() == pattern.substr(0, pattern.size() - 3)) return false;
  }
  for (auto const& pattern : allow)
    if (matches(pattern, normal)) return true;
  return false;
}

boost::json::object AccessScope::to_json() const {
  boost::json::object out;
  boost::json::array allowed, denied;
  for (auto const& pattern : allow) allowed.emplace_back(pattern);
  for (auto const& pattern : deny) denied.emplace_back(pattern);
  out["allow"] = std::move(allowed);
  out["deny"] = std::move(denied);
  return out;
}

}  // namespace quillop::framework
