/*
 * Starts several instances inside one test process and checks which role each gets from its data
 * folder. A second rendezvous on a folder whose primary is listening becomes the secondary, and
 * its arguments and working folder reach the primary's callback. Another folder, or the same one
 * after its primary is gone, gives a primary again. Each test makes its own temporary folders, so
 * the tests share no state.
 */
#include "framework/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace quillop::framework {
namespace {

struct TemporaryFolder {
  TemporaryFolder() {
    char pattern[] = "/tmp/quillop-single-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(SingleInstance, a_second_launch_hands_its_arguments_to_the_primary) {
  TemporaryFolder folder;
  auto primary = SingleInstance::rendezvous(folder.path, {{"first"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  ASSERT_EQ((*primary)->role(), SingleInstance::Role::primary);

  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Activation> received;
  (*primary)->start_listening([&](Activation activation) {
    std::lock_guard lock(mutex);
    received = std::move(activation);
    arrived.notify_all();
  });

  auto secondary = SingleInstance::rendezvous(folder.path, {{"--minimized", "x y"}, "/work"});
  ASSERT_TRUE(secondary.has_value());
  EXPECT_EQ((*secondary)->role(), SingleInstance::Role::secondary);
  // The mutex is taken only after the second rendezvous has returned, and wait_for releases it
  // while sleeping, so the callback can store the activation. The predicate is checked before the
  // first sleep, so an activation that came earlier is not missed.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return received.has_value(); }));
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"--minimized", "x y"}));
  EXPECT_EQ(received->working_folder, "/work");
}

TEST(SingleInstance, other_data_folders_and_later_launches_after_the_primary_ends_are_primaries) {
  TemporaryFolder one, two;
  auto first = SingleInstance::rendezvous(one.path, {});
  auto beside = SingleInstance::rendezvous(two.path, {});
  ASSERT_TRUE(first && beside);
  EXPECT_EQ((*first)->role(), SingleInstance::Role::primary);
  EXPECT_EQ((*beside)->role(), SingleInstance::Role::primary);
  // Drops the first primary while `one` still exists, so the next rendezvous meets a folder that
  // was used before.
  first->reset();
  auto next = SingleInstance::rendezvous(one.path, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->role(), SingleInstance::Role::primary);
}

}  // namespace
}  // namespace quillop::framework
