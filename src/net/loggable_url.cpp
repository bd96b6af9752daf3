#include "net/loggable_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace quillop::net {

std::string loggable_url(std::string_view url) {
  if (auto parsed = boost::urls::parse_uri_reference(url)) {
    boost::urls::url copy(*parsed);
    copy.remove_userinfo();
    copy.remove_query();
    copy.remove_fragment();
    return std::string(copy.buffer());
  }
  auto const head = url.substr(0, url.find_first_of("?#"));
  auto const slashes = head.find("://");
  if (slashes == std::string_view::npos) return std::string(head);
  auto const authority_at = slashes + 3;
  auto path_at = head.find_first_of("/\\", authority_at);
  if (path_at == std::string_view::npos) path_at = head.size();
  auto const at = head.substr(authority_at, path_at - authority_at).rfind('@');
  if (at == std::string_view::npos) return std::string(head);
  return std::string(head.substr(0, authority_at)) + std::string(head.substr(authority_at + at + 1));
}

}  // namespace quillop::net
