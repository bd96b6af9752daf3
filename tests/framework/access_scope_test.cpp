/*
 * Checks a single AccessScope, built from allow and deny patterns, against a table of paths and
 * the verdict expected for each.
 */
#include "framework/access_scope.hpp"

#include <gtest/gtest.h>

namespace quillop::framework {
namespace {

TEST(AccessScope, allows_the_data_folder_but_not_its_secret_folders_or_escapes) {
  // Where both lists match, the deny wins: credentials/token.json is under the allowed tree and
  // still refused.
  AccessScope scope{.allow = {"/h/.quillop", "/h/.quillop/**"},
                    .deny = {"/h/.quillop/credentials/**", "/h/.quillop/codex/**"}};
  struct Case {
    char const* path;
    bool allowed;
  };
  // Dots are resolved first, so attachments/../credentials/token.json is judged as
  // credentials/token.json. Names match whole: credentialsx is not credentials.
  for (auto const& c : std::vector<Case>{
           {"/h/.quillop", true},
           {"/h/.quillop/", true},
           {"/h/.quillop/attachments/a.png", true},
           {"/h/.quillop/credentials", false},
           {"/h/.quillop/credentials/token.json", false},
           {"/h/.quillop/codex/auth.json", false},
           {"/h/.quillop/attachments/../credentials/token.json", false},
           {"/h/.quillop/../.ssh/id_rsa", false},
           {"/h/.quillopx/file", false},
           {"/h/.quillop/credentialsx/file", true},
           {"relative/path", false},
       })
    EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

}  // namespace
}  // namespace quillop::framework
