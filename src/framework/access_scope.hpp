#pragma once

// Which local paths the interface may reach through the asset protocol or the file-access
// plugin. A pattern is a folder ("/srv/shared") matching itself, or a folder followed
// by "/**" matching everything below it. A path is allowed when an allow pattern matches
// and no deny pattern does; paths are compared after lexical normalisation, so ".." cannot
// step out of a folder.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillop::framework {

struct AccessScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool is_allowed(std::filesystem::path const& path) const;
  boost::json::object to_json() const;
};

}  // namespace quillop::framework
