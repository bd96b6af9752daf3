#include "config/device_identity.hpp"

#include "identity/data_folder.hpp"
#include "support/child.hpp"
#include "support/scratch.hpp"
#include "time/uuid.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace quillop::config::device_identity {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

constexpr char kMachineId[] = "4f0c1e2d3b4a59687766554433221100";

bool is_lower_uuid(std::string const& id, int version) {
  auto const parsed = time::Uuid::parse(id);
  return parsed && time::is_hyphenated_uuid(id) && id == parsed->to_string() && parsed->version() == version;
}

TEST(DeviceId, derives_the_same_version_5_id_from_the_same_hardware_in_fresh_data_folders) {
  ScratchDir first;
  ScratchDir second;
  auto a = resolve_device_id({.data_dir = first / ".quillop", .hardware_uuid = kMachineId});
  auto b = resolve_device_id({.data_dir = second / ".quillop", .hardware_uuid = kMachineId});
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, derive_device_id(kMachineId));
  EXPECT_TRUE(is_lower_uuid(*a, 5)) << *a;
  EXPECT_NE(derive_device_id("4F0C1E2D3B4A59687766554433221100"), *a) << "the hardware text is used as printed";
  EXPECT_EQ(read_file(first / ".quillop/device_id"), *a) << "the id alone, no line break";
  auto const left = test_support::entries_of(first / ".quillop");
  EXPECT_EQ(left, std::set<std::string>{"device_id"}) << "no temporary or lock is left";
  mode_t const umask = ::umask(0);
  ::umask(umask);
  struct stat info {};
  ASSERT_EQ(::stat((first / ".quillop/device_id").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~umask) << "readable by all";
}

TEST(DeviceId, replaces_a_different_stored_id_by_a_rename_never_in_place) {
  ScratchDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data/device_id", "0b0b0b0b-random-written-without-hardware");
  // A second name for the old file: an in-place rewrite would show through it.
  fs::create_hard_link(dir / "data/device_id", dir / "witness");
  auto id = resolve_device_id({.data_dir = dir / "data", .hardware_uuid = kMachineId});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(read_file(dir / "data/device_id"), derive_device_id(kMachineId));
  EXPECT_EQ(read_file(dir / "witness"), "0b0b0b0b-random-written-without-hardware");
}

TEST(DeviceId, accepts_the_derived_id_with_a_line_break_without_rewriting) {
  ScratchDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data/device_id", derive_device_id(kMachineId) + "\n");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "data/device_id").c_str(), &before), 0);
  auto id = resolve_device_id({.data_dir = dir / "data", .hardware_uuid = kMachineId});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, derive_device_id(kMachineId));
  struct stat after {};
  ASSERT_EQ(::stat((dir / "data/device_id").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(dir / "data/device_id"), derive_device_id(kMachineId) + "\n");
}

TEST(DeviceId, without_hardware_keeps_any_stored_text_and_replaces_a_blank_one) {
  ScratchDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data/device_id", "  not-a-uuid-at-all \n");
  EXPECT_EQ(resolve_device_id({.data_dir = dir / "data"}).value_or(""), "not-a-uuid-at-all");

  for (std::string const blank : {"", " \n\t", "\xFF\xFE"}) {
    write_file(dir / "data/device_id", blank);
    auto id = resolve_device_id({.data_dir = dir / "data"});
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_uuid(*id, 4)) << *id;
    EXPECT_EQ(read_file(dir / "data/device_id"), *id);
  }
}

TEST(DeviceId, racing_threads_without_hardware_agree_on_one_written_id) {
  ScratchDir dir;
  std::vector<std::string> ids(6);
  {
    std::vector<std::jthread> threads;
    for (auto& id : ids) threads.emplace_back([&] {
      id = resolve_device_id({.data_dir = dir / "data",
                              .lock_options = {.timeout = 10s, .stale_after = 30s, .poll = 1ms}})
               .value_or("failed");
    });
  }
  for (auto const& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_TRUE(is_lower_uuid(ids[0], 4)) << ids[0];
  EXPECT_EQ(read_file(dir / "data/device_id"), ids[0]);
}

TEST(DeviceId, fails_with_the_lock_texts_and_writes_nothing) {
  ScratchDir dir;
  test_support::SleepingChild holder;
  fs::create_directories(dir / "data/device_id.lock");
  write_file(dir / "data/device_id.lock/owner", fmt::format("node:{}:0", holder.pid()));
  // A start time of 0 is far from the live holder's: a reused pid, broken at once.
  EXPECT_TRUE(resolve_device_id({.data_dir = dir / "data"}));
  fs::remove(dir / "data/device_id");

  fs::create_directories(dir / "data/device_id.lock");
  auto const start = quillop::fs::file_lock::process_start_time_ms(holder.pid());
  ASSERT_TRUE(start);
  write_file(dir / "data/device_id.lock/owner", fmt::format("node:{}:{}", holder.pid(), *start));
  auto busy = resolve_device_id({.data_dir = dir / "data", .lock_options = {.timeout = 100ms, .stale_after = 30s, .poll = 10ms}});
  EXPECT_EQ(test_support::error_of(busy), "[file-lock] File busy: could not acquire lock " +
                                                (dir / "data/device_id.lock").string() + " within 100ms; retry");
  EXPECT_FALSE(fs::exists(dir / "data/device_id"));

  write_file(dir / "plain", "x");
  auto io = resolve_device_id({.data_dir = dir / "plain/data"});
  EXPECT_TRUE(test_support::error_of(io).starts_with("[file-lock] I/O error: ")) << test_support::error_of(io);
}

TEST(DeviceId, the_process_keeps_its_first_id) {
  auto const data_dir = identity::quillop_data_dir();
  ASSERT_TRUE(data_dir);
  auto first = get_or_create_device_id();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_existing_device_id(*data_dir / "device_id"), *first);
  fs::remove(*data_dir / "device_id");
  EXPECT_EQ(get_or_create_device_id().value_or(""), *first);
  EXPECT_EQ(get_or_create_device_id().value_or(""), *first);
  EXPECT_FALSE(fs::exists(*data_dir / "device_id"));
  if (auto hardware = read_hardware_uuid()) {
    EXPECT_EQ(*first, derive_device_id(*hardware));
  }
}

TEST(HardwareUuid, is_the_trimmed_machine_id_or_nothing) {
  ScratchDir dir;
  write_file(dir / "machine-id", "abc123\n");
  EXPECT_EQ(read_hardware_uuid(dir / "machine-id"), "abc123");
  write_file(dir / "machine-id", "\n");
  EXPECT_EQ(read_hardware_uuid(dir / "machine-id"), std::nullopt);
  EXPECT_EQ(read_hardware_uuid(dir / "missing"), std::nullopt);
}

TEST(DeviceName, is_trimmed_and_loses_trailing_dots) {
  struct Case {
    std::optional<std::string_view> candidate;
    std::optional<std::string> name;
  };
  Case const cases[] = {
      {"  anns-laptop.  ", "anns-laptop"}, {"host.local..", "host.local"}, {"a.b", "a.b"},
      {"   ", std::nullopt},              {"...", std::nullopt},         {" . ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize_device_name(c.candidate), c.name) << c.candidate.value_or("(none)");
  auto const local = local_device_name();
  if (local) {
    EXPECT_EQ(normalize_device_name(*local), *local);
  }
}

TEST(OsVersion, prefers_the_long_description_then_the_version_number) {
  ScratchDir dir;
  write_file(dir / "a", "NAME=\"Debian\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(os_version(dir / "a"), "Debian GNU/Linux 12 (bookworm)");
  write_file(dir / "b", "PRETTY_NAME=\"  \"\nVERSION_ID=12\n");
  EXPECT_EQ(os_version(dir / "b"), "12");
  write_file(dir / "c", "NAME=x\n");
  EXPECT_EQ(os_version(dir / "c"), std::nullopt);
  EXPECT_EQ(os_version(dir / "missing"), std::nullopt);
}

TEST(DeviceIdentityRecord, has_its_keys_in_order_with_nulls_for_unknowns) {
  DeviceIdentity identity{.device_id = "id", .device_name = std::nullopt, .platform = "linux-x86_64",
                          .os_version = std::nullopt, .app_version = "1.2.3"};
  EXPECT_EQ(boost::json::serialize(to_json(identity)),
            R"({"deviceId":"id","deviceName":null,"platform":"linux-x86_64","osVersion":null,"appVersion":"1.2.3"})");
  identity.device_name = "box";
  identity.os_version = "Debian";
  EXPECT_EQ(boost::json::serialize(to_json(identity)),
            R"({"deviceId":"id","deviceName":"box","platform":"linux-x86_64","osVersion":"Debian","appVersion":"1.2.3"})");

  auto current = current_device_identity();
  ASSERT_TRUE(current) << current.error();
  auto const answer = to_json(*current);
  EXPECT_EQ(answer.at("deviceId").as_string(), get_or_create_device_id().value_or(""));
  EXPECT_EQ(answer.at("platform").as_string(), "linux-x86_64");
}

}  // namespace
}  // namespace quillop::config::device_identity
