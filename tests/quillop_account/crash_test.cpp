// A writer killed at any point of its transaction never leaves a partial credential file: a
// child process commits and rotates in a loop under the file's lock while the test reads the
// file without the lock and kills the child (SIGKILL) once it has reached a randomly chosen
// version. The next writer breaks the dead writer's lock at once and goes on from the file.
#include "fs/file_lock.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/store.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace quillop::quillop_account {
namespace {

// The child's loop: commit (a user given) and rotation (none) in turn, each a whole locked
// transaction as the manager runs it.
[[noreturn]] void write_forever(std::filesystem::path const& path) {
  // A kill between making the lock folder and writing its owner leaves an ownerless lock,
  // which waits out its stale age; a short one keeps the rounds quick.
  fs::file_lock::FileLockOptions const options{.timeout = std::chrono::seconds(10),
                                               .stale_after = std::chrono::milliseconds(300),
                                               .poll = std::chrono::milliseconds(5)};
  for (std::uint64_t step = 0;; ++step) {
    auto held = fs::file_lock::acquire_blocking(store::lock_path(path), options);
    if (!held) ::_exit(2);
    auto record = store::read_store_for_replacement(path, time::Instant{});
    if (!record) ::_exit(3);
    std::optional<AccountUser> user;
    if (step % 2 == 0) user = AccountUser{.id = "u", .email = "e@x"};
    manager::stamp_credentials(*record, "refresh-" + std::to_string(step), user, std::chrono::milliseconds(0));
    if (!store::write_store(path, *record)) ::_exit(4);
  }
}

TEST(CredentialCrash, a_writer_killed_anywhere_leaves_the_old_or_the_new_file_whole) {
  test_support::ScratchDir home;
  auto const path = home / "credentials" / "quillop-account.json";
  std::mt19937 random(20261219);
  std::uint64_t committed = 0;
  while (committed < 100) {
    auto const target = committed + 1 + random() % 8;
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(path);
    for (;;) {
      int early = 0;
      ASSERT_EQ(::waitpid(child, &early, WNOHANG), 0) << "the writer stopped by itself with " << WEXITSTATUS(early);
      auto record = store::read_store(path);
      ASSERT_TRUE(record) << record.error().message;
      if (record->credential_version.value_or(0) >= target) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    auto record = store::read_store(path);
    ASSERT_TRUE(record) << record.error().message;
    ASSERT_TRUE(record->refresh_token);
    EXPECT_EQ(record->next_credential_version, *record->credential_version + 1);
    EXPECT_EQ(*record->refresh_token, "refresh-" + std::to_string(*record->credential_version - committed - 1));
    committed = *record->credential_version;
    // Each child counts its steps from 0; the versions go on from the file.
    EXPECT_EQ(record->user, (AccountUser{.id = "u", .email = "e@x"}));
  }
}

}  // namespace
}  // namespace quillop::quillop_account
