#include "device_link/gates.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/scratch.hpp"

namespace quillop::device_link::gates {
namespace {

namespace json = boost::json;

class GatesTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / ".quillop" / "config.json"; }
  void write(std::string const& text) const {
    std::filesystem::create_directories(file().parent_path());
    test_support::write_file(file(), text);
  }
  std::optional<std::filesystem::path> config() const { return file(); }
  test_support::ScratchDir dir_;
};

TEST_F(GatesTest, counts_the_switch_on_only_for_the_json_value_true) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool enabled;
  };
  std::vector<Case> const cases = {
      {"no file", std::nullopt, false},
      {"no key", R"({})", false},
      {"true", R"({"remoteControlEnabled":true})", true},
      {"true after a byte-order mark", "\xEF\xBB\xBF{\"remoteControlEnabled\":true}", true},
      {"false", R"({"remoteControlEnabled":false})", false},
      {"the text true", R"({"remoteControlEnabled":"true"})", false},
      {"the number 1", R"({"remoteControlEnabled":1})", false},
      {"not JSON", R"({"remoteControlEnabled":true)", false},
      {"not UTF-8", "{\"remoteControlEnabled\":true,\"x\":\"\xFF\"}", false},
      {"an array root", R"([true])", false},
  };
  for (auto const& c : cases) {
    std::filesystem::remove(file());
    if (c.text) write(*c.text);
    EXPECT_EQ(remote_control_enabled(read_config_value(config())), c.enabled) << c.name;
  }
  EXPECT_TRUE(read_config_value(std::nullopt).is_null());
}

TEST_F(GatesTest, reads_only_the_string_elements_of_the_revoked_list_as_they_stand) {
  write(R"({"deviceLinkRevokedControllers":["x",5,null," y ",{}]})");
  EXPECT_EQ(revoked_controllers(config()), (std::vector<std::string>{"x", " y "}));
  write(R"({"deviceLinkRevokedControllers":"x"})");
  EXPECT_TRUE(revoked_controllers(config()).empty());
  EXPECT_TRUE(revoked_contains({"Ab"}, "Ab"));
  EXPECT_FALSE(revoked_contains({"Ab"}, "ab"));
}

TEST_F(GatesTest, revokes_a_trimmed_id_once_and_leaves_the_file_untouched_the_second_time) {
  write(R"({"deviceLinkRevokedControllers":["a"],"other":1})");
  auto first = revoke_controller(config(), " c1 ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "c1"}));
  auto const after_first = test_support::read_file(file());
  auto const written = std::filesystem::last_write_time(file());
  auto second = revoke_controller(config(), "c1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<std::string>{"a", "c1"}));
  EXPECT_EQ(test_support::read_file(file()), after_first);
  EXPECT_EQ(std::filesystem::last_write_time(file()), written);
  EXPECT_EQ(json::parse(after_first).at("other"), json::value(1));
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bak"));
}

TEST_F(GatesTest, refuses_a_blank_id_or_a_missing_data_folder) {
  EXPECT_EQ(revoke_controller(config(), " \t　"), std::unexpected(std::string(kBlankControllerId)));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(revoke_controller(std::nullopt, "c1"), std::unexpected(std::string(kNoDataFolder)));
  EXPECT_EQ(persist_remote_control_enabled(std::nullopt, true),
            std::unexpected(std::string(kNoDataFolder)));
}

TEST_F(GatesTest, turns_a_root_that_is_not_an_object_into_one_holding_only_the_gate) {
  write("[1,2]");
  // The configuration layer adds its theme keys to every object it writes; only they join the gate.
  auto without_theme = [this] {
    auto value = json::parse(test_support::read_file(file()));
    EXPECT_TRUE(value.is_object());
    for (auto key : {"appearanceMode", "themeId", "themeSelectionExplicit"})
      value.as_object().erase(key);
    return value;
  };
  ASSERT_TRUE(persist_remote_control_enabled(config(), true));
  EXPECT_EQ(without_theme(), json::parse(R"({"remoteControlEnabled":true})"));
  write("\"x\"");
  ASSERT_TRUE(revoke_controller(config(), "c"));
  EXPECT_EQ(without_theme(), json::parse(R"({"deviceLinkRevokedControllers":["c"]})"));
}

TEST_F(GatesTest, answers_the_lock_layer_text_for_a_damaged_file_and_keeps_it) {
  write("{broken");
  auto failed = persist_remote_control_enabled(config(), true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("[config-io] ")) << failed.error();
  EXPECT_EQ(test_support::read_file(file()), "{broken");
}

TEST_F(GatesTest, the_cache_sees_every_change_of_the_file_and_rereads_only_a_changed_one) {
  ConfigCache cache(config());
  EXPECT_TRUE(cache.value()->is_null());
  write(R"({"k":1})");
  EXPECT_EQ(cache.value()->at("k"), json::value(1));
  // The same size at once, in place: a fresh file is read every time.
  write(R"({"k":2})");
  EXPECT_EQ(cache.value()->at("k"), json::value(2));

  // A file untouched for a while is kept; replacing it (as the configuration lock does) or
  // editing it is seen at once.
  auto const an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(file(), an_hour_ago);
  auto const first = cache.value();
  EXPECT_EQ(cache.value().get(), first.get());
  auto const replacement = file().parent_path() / "replacement.json";
  test_support::write_file(replacement, R"({"k":3})");
  std::filesystem::last_write_time(replacement, an_hour_ago);
  std::filesystem::rename(replacement, file());
  EXPECT_EQ(cache.value()->at("k"), json::value(3));
  write(R"({"k":44})");
  EXPECT_EQ(cache.value()->at("k"), json::value(44));
  std::filesystem::remove(file());
  EXPECT_TRUE(cache.value()->is_null());
  EXPECT_TRUE(ConfigCache(std::nullopt).value()->is_null());
}

TEST(AllowList, lists_six_channels_in_order_and_hashes_their_sorted_names) {
  EXPECT_EQ(allowed_channels(),
            (std::vector<std::string>{"tasks:list", "session:create", "task:send", "task:stop",
                                      "session:detail", "decision:respond"}));
  // SHA-256 of
  // "decision:respond\nsession:create\nsession:detail\ntask:send\ntask:stop\ntasks:list".
  EXPECT_EQ(allowlist_hash(), "9611ff1a");
}

}  // namespace
}  // namespace quillop::device_link::gates
