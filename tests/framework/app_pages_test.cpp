/*
 * Checks which URLs app_page_response serves and with what headers and body, and how app_page_url
 * turns a bare path into such a URL.
 */
#include "framework/app_pages.hpp"

#include <gtest/gtest.h>

namespace quillop::framework {
namespace {

std::string header(UriSchemeResponse const& response, std::string_view name) {
  for (auto const& [key, value] : response.headers)
    if (key == name) return value;
  // A missing header reads as empty, so the checks on it fail rather than crash.
  return {};
}

TEST(AppPages, serves_the_compiled_pages_on_the_application_origin_only) {
  auto page = app_page_response("quillop-app://localhost/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(header(page, "Content-Security-Policy").find("img-src 'self' quillop:"), std::string::npos);
  std::string body(page.body.begin(), page.body.end());
  EXPECT_NE(body.find("The full interface is not part of this build"), std::string::npos);
  // The bare root serves the same page as index.html, and a query such as ?v=1 does not hinder the
  // lookup.
  EXPECT_EQ(app_page_response("quillop-app://localhost/").body, page.body);
  EXPECT_EQ(app_page_response("quillop-app://localhost/app.js?v=1").status, 200);

  // One case each for an unknown page, another host, another scheme and a path with `..`, refused
  // even though it ends in index.html.
  for (auto url : {"quillop-app://localhost/missing.html", "quillop-app://elsewhere/index.html",
                   "http://localhost/index.html", "quillop-app://localhost/../index.html"})
    EXPECT_EQ(app_page_response(url).status, 404) << url;
}

TEST(AppPages, a_bare_path_becomes_an_application_page_url) {
  EXPECT_EQ(app_page_url("index.html"), "quillop-app://localhost/index.html");
  EXPECT_EQ(app_page_url("/index.html"), "quillop-app://localhost/index.html");
  EXPECT_EQ(app_page_url("http://127.0.0.1:9/x"), "http://127.0.0.1:9/x");
}

}  // namespace
}  // namespace quillop::framework
