/*
 * Turns page paths into URLs on the application origin and answers requests for them from the
 * compiled-in page table. Both directions share one origin constant, which has no trailing slash.
 */
#include "framework/app_pages.hpp"

#include <string>

namespace quillop::framework {
namespace {

constexpr std::string_view content_policy =
    "default-src 'self'; img-src 'self' quillop:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

UriSchemeResponse not_found() {
  std::string_view text = "not found";
  return {.status = 404,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = {text.begin(), text.end()}};
}

}  // namespace

std::string app_page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  // Appended piece by piece: g++ 12 at -O2 warns falsely on `std::string + "/"` here.
  std::string full;
  full.reserve(app_page_origin.size() + 1 + url.size());
  full.append(app_page_origin).append("/").append(url);
  return full;
}

UriSchemeResponse app_page_response(std::string_view url) {
  if (!url.starts_with(app_page_origin)) return not_found();
  auto path = url.substr(app_page_origin.size());
  if (!path.starts_with('/')) return not_found();
  path.remove_prefix(1);
  // `index.html?v=2#top` looks up `index.html`; without either mark the search gives npos and the
  // whole path stays. The cut comes before the empty check, so `/?v=2` also serves the index page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";
  for (auto const& page : app_pages()) {
    if (page.path != path) continue;
    return {.status = 200,
            .headers = {{"Content-Type", std::string(page.content_type)},
                        {"Content-Security-Policy", std::string(content_policy)},
                        {"Cache-Control", "no-store"}},
            .body = {page.bytes.begin(), page.bytes.end()}};
  }
  return not_found();
}

}  // namespace quillop::framework
