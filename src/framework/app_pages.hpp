#pragma once

// The interface's own pages (resources/ui), compiled into the executable and served as
// `quillop-app://localhost/<path>`. Nothing else answers on that origin.

#include "framework/app.hpp"

#include <span>
#include <string_view>

namespace quillop::framework {

inline constexpr std::string_view app_page_scheme = "quillop-app";
inline constexpr std::string_view app_page_origin = "quillop-app://localhost";

struct AppPage {
  std::string_view path;  // relative to the pages' folder: "index.html"
  std::string_view content_type;
  std::span<unsigned char const> bytes;
};

// Generated at build time from resources/ui.
std::span<AppPage const> app_pages();

// The URL a window's `url` attribute names: itself when it already has a scheme, else the
// application page of that path.
std::string app_page_url(std::string_view url);

// The answer for `url` (any scheme; only the path of a `quillop-app://localhost/` URL can be
// found): the page with its type and the content policy (own assets, `quillop:` images), or
// 404 for every other URL.
UriSchemeResponse app_page_response(std::string_view url);

}  // namespace quillop::framework
