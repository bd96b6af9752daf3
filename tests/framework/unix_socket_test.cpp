#include "framework/unix_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillop::framework::unix_socket {
namespace {

TEST(PeerUser, a_peer_of_the_expected_user_passes_and_any_other_is_named) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  uid_t const me = ::geteuid();
  EXPECT_TRUE(check_peer_user(pair[0], me));
  EXPECT_TRUE(peer_is_same_user(pair[0]));
  uid_t const other = me == 65534 ? 1000 : 65534;
  auto const refused = check_peer_user(pair[0], other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the peer runs as uid " + std::to_string(me) + ", not as uid " + std::to_string(other));
  ::close(pair[0]);
  ::close(pair[1]);

  // Not a socket: the credentials cannot be read, which is never a pass.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto const unreadable = check_peer_user(ends[0], me);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("the peer's user cannot be read: ")) << unreadable.error();
  ::close(ends[0]);
  ::close(ends[1]);
}

// A folder of its own whose path is exactly `length` bytes long.
class FolderOfLength {
 public:
  explicit FolderOfLength(std::size_t length) {
    // Under /tmp itself, not $TMPDIR: the lengths are counted from a short root.
    std::string base = "/tmp/quillop-sock-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) return;
    root_ = base;
    std::string path = base;
    while (path.size() < length) {
      // Folders of at most 40 bytes each, so that none passes a name's limit.
      auto const room = std::min<std::size_t>(length - path.size() - 1, 40);
      path += "/" + std::string(std::max<std::size_t>(room, 1), 'd');
    }
    std::filesystem::create_directories(path);
    path_ = path;
  }
  ~FolderOfLength() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path const& path() const { return path_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

// A path the system can bind (shorter than its 108-byte address) is bound, however little
// room it leaves beside it, and only its owner can reach it from the start.
TEST(PrivateSocket, a_path_that_fits_the_address_is_bound_private_whatever_room_is_left) {
  struct Case {
    std::size_t folder_length;
    std::string name;
  };
  std::vector<Case> const cases = {
      {60, "short.sock"},        // room for anything beside it
      {80, "bridge-0.sock"},     // 94 bytes
      {90, "bridge-0.sock"},     // 104
      {95, "ipc.sock"},          // 104
      {100, "single.sock"},      // 112: does not fit
      {98, "instance.s"},        // 109: does not fit
      {96, "instance.s"},        // 107: the longest that fits
      {105, "s"},                // 107, a long folder and a short name
      {60, std::string(46, 'n')},  // 107, a long name
  };
  for (auto const& c : cases) {
    FolderOfLength folder(c.folder_length);
    ASSERT_EQ(folder.path().native().size(), c.folder_length);
    auto const path = folder.path() / c.name;
    bool const fits = path.native().size() < sizeof(sockaddr_un::sun_path);
    SCOPED_TRACE(path.native() + " (" + std::to_string(path.native().size()) + " bytes)");
    auto listening = listen_private(path);
    if (!fits) {
      ASSERT_FALSE(listening);
      EXPECT_EQ(listening.error(), "socket path too long: " + path.native());
      continue;
    }
    if (!listening) {
      ADD_FAILURE() << listening.error();
      continue;
    }
    struct stat placed {};
    ASSERT_EQ(::lstat(path.c_str(), &placed), 0);
    EXPECT_TRUE(S_ISSOCK(placed.st_mode));
    EXPECT_EQ(placed.st_mode & 0777, 0600u);
    auto client = connect_to(path);
    ASSERT_TRUE(client) << client.error();
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{c.name}) << "no temporary is left beside it";
    ::close(*client);
    ::close(*listening);
  }
}

}  // namespace
}  // namespace quillop::framework::unix_socket
