/*
 * Pins how JSON text turns into the agent, heartbeat, memory and request records, and how the
 * auto-update settings are written back. Most tests are tables: `read` parses and converts a row's
 * text, folds a failed conversion into an empty optional, and the result is compared with a whole
 * record or just checked for success. The expected records start from the C++ defaults and change
 * a few members through auto_update and evolution, so those defaults are part of what is tested.
 * No files and no log are involved.
 */
#include "agent_config/agent_config.hpp"

#include "json/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillop::agent_config {
namespace {

template <class T>
std::optional<T> read(std::string const& text) {
  // `boost::json::parse` throws on text that is not JSON. A typing slip in a row thus fails the
  // test loudly and cannot pass for a record that was rightly refused.
  auto value = json::from_value<T>(boost::json::parse(text));
  // The reason for the refusal is dropped; these tests look at whether a text reads, not at the
  // message.
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Starts from a default record, so a row states just the members that differ. The parameter is a
// plain function pointer, which means the lambdas passed in cannot capture anything.
MemoryAutoUpdateConfig auto_update(void (*change)(MemoryAutoUpdateConfig&)) {
  MemoryAutoUpdateConfig settings;
  change(settings);
  return settings;
}

MemoryEvolutionConfig evolution(void (*change)(MemoryEvolutionConfig&)) {
  MemoryEvolutionConfig settings;
  change(settings);
  return settings;
}

// Whether null is allowed depends on the member. A null "name" or "enabled" refuses the whole
// entry, a null "memoryAutoUpdate" reads as none, and `{}` in its place gives a record full of
// defaults. One bad member deep inside a settings object also refuses the entire entry. Keys that
// differ in case are ignored as unknown, so `"Enabled":true` leaves the switch unset.
TEST(AgentConfigEntryRecord, keeps_absent_and_null_apart_and_drops_malformed_entries) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<AgentConfigEntry> expected;  // none: the entry does not read
  };
  Case const cases[] = {
      {"only an id", R"({"id":"a"})", AgentConfigEntry{.id = "a"}},
      {"every member",
       R"({"id":"a","name":"Ann","enabled":true,"workspacePath":"/w","memoryAutoUpdate":{},"memoryEvolution":{}})",
       AgentConfigEntry{.id = "a",
                        .name = "Ann",
                        .enabled = true,
                        .workspace_path = "/w",
                        .memory_auto_update = MemoryAutoUpdateConfig{},
                        .memory_evolution = MemoryEvolutionConfig{}}},
      {"a null name", R"({"id":"a","name":null})", std::nullopt},
      {"a null switch", R"({"id":"a","enabled":null})", std::nullopt},
      {"a switch written as a string", R"({"id":"a","enabled":"true"})", std::nullopt},
      {"a null auto-update member", R"({"id":"a","memoryAutoUpdate":null})", AgentConfigEntry{.id = "a"}},
      {"an auto-update member that is not an object", R"({"id":"a","memoryAutoUpdate":[true]})", std::nullopt},
      {"a null interval", R"({"id":"a","memoryAutoUpdate":{"intervalHours":null}})", std::nullopt},
      {"an interval with a fraction", R"({"id":"a","memoryAutoUpdate":{"intervalHours":24.0}})", std::nullopt},
      {"an interval with an exponent", R"({"id":"a","memoryAutoUpdate":{"intervalHours":2e1}})", std::nullopt},
      {"a negative interval", R"({"id":"a","memoryAutoUpdate":{"intervalHours":-1}})", std::nullopt},
      {"an interval past 32 bits", R"({"id":"a","memoryAutoUpdate":{"intervalHours":4294967296}})", std::nullopt},
      {"the largest interval", R"({"id":"a","memoryAutoUpdate":{"intervalHours":4294967295}})",
       AgentConfigEntry{.id = "a", .memory_auto_update = auto_update([](MemoryAutoUpdateConfig& s) {
                                     // The largest value of an unsigned 32-bit number. The row
                                     // above it holds 4294967296, one more, and must be refused
                                     // instead of wrapping round to 0.
                                     s.interval_hours = 4294967295U;
                                   })}},
      {"a null window bound", R"({"id":"a","memoryAutoUpdate":{"updateWindowStart":null}})", std::nullopt},
      {"unchecked texts and null optionals",
       R"({"id":"a","memoryAutoUpdate":{"updateWindowStart":"bad","updateWindowTimezone":null,"lastBatchAt":"x",)"
       R"("lastBatchSessionCount":null}})",
       AgentConfigEntry{.id = "a", .memory_auto_update = auto_update([](MemoryAutoUpdateConfig& s) {
                                     // Window bounds and time stamps are stored as text without a
                                     // check of their form; "bad" survives reading, so code that
                                     // uses them must cope with it. The two null members of this
                                     // row stay without a value.
                                     s.update_window_start = "bad";
                                     s.last_batch_at = "x";
                                   })}},
      {"a molt status that is not one of the four", R"({"id":"a","memoryEvolution":{"lastMoltStatus":"failed"}})",
       std::nullopt},
      {"a null molt status", R"({"id":"a","memoryEvolution":{"lastMoltStatus":null}})",
       AgentConfigEntry{.id = "a", .memory_evolution = MemoryEvolutionConfig{}}},
      {"statuses as strings and as one-key objects",
       R"({"id":"a","memoryEvolution":{"enabled":false,"lastGardenerStatus":"timeout","lastMoltStatus":{"skipped":null},)"
       R"("lastMoltAt":"t","lastMoltMessage":"m"}})",
       AgentConfigEntry{.id = "a", .memory_evolution = evolution([](MemoryEvolutionConfig& s) {
                                     s.enabled = false;
                                     // The row spells this status as a plain string and the next
                                     // one as `{"skipped":null}`. Both forms must give an ordinary
                                     // enum value.
                                     s.last_gardener_status = MemoryEvolutionJobStatus::timeout;
                                     s.last_molt_status = MemoryEvolutionJobStatus::skipped;
                                     s.last_molt_at = "t";
                                     s.last_molt_message = "m";
                                   })}},
      {"a status object of two keys",
       R"({"id":"a","memoryEvolution":{"lastMoltStatus":{"error":null,"timeout":null}}})", std::nullopt},
      {"a status object whose value is not null", R"({"id":"a","memoryEvolution":{"lastMoltStatus":{"error":1}}})",
       std::nullopt},
      {"a status of the wrong case", R"({"id":"a","memoryEvolution":{"lastGardenerStatus":"Completed"}})",
       std::nullopt},
      {"a null evolution switch", R"({"id":"a","memoryEvolution":{"enabled":null}})", std::nullopt},
      {"a key of another case is not the key", R"({"id":"a","Enabled":true,"workspacepath":"/w"})",
       AgentConfigEntry{.id = "a"}},
      {"an entry in array form", R"(["a"])", std::nullopt},
  };
  // Comparing whole optionals covers both directions: a record that should have been refused fails
  // here as well as one that reads wrongly.
  for (auto const& c : cases) EXPECT_EQ(read<AgentConfigEntry>(c.text), c.expected) << c.name;
}

// Missing and null must stay apart: `{}` gives the default hours, while `"activeHours":null` gives
// no hours at all.
TEST(HeartbeatRecord, a_missing_member_takes_the_default_and_a_null_one_gives_none) {
  HeartbeatConfig const defaults;
  HeartbeatConfig without_hours;
  // Has to be cleared by hand, because a default record already carries active hours.
  without_hours.active_hours = std::nullopt;
  without_hours.ack_max_chars = std::nullopt;
  HeartbeatConfig berlin;
  // A start without its leading zero and an end that is no time at all are kept letter for letter;
  // reading checks types and presence, not clock values.
  berlin.active_hours = ActiveHours{.start = "8:00", .end = "x", .timezone = "Europe/Berlin"};
  struct Case {
    std::string name;
    std::string text;
    std::optional<HeartbeatConfig> expected;
  };
  Case const cases[] = {
      {"empty", "{}", defaults},
      {"null hours and limit", R"({"activeHours":null,"ackMaxChars":null})", without_hours},
      {"hours without a zone", R"({"activeHours":{"start":"09:00","end":"21:00"}})", std::nullopt},
      {"hours with a null zone", R"({"activeHours":{"start":"09:00","end":"21:00","timezone":null}})", std::nullopt},
      {"hours taken as they stand", R"({"activeHours":{"start":"8:00","end":"x","timezone":"Europe/Berlin"}})", berlin},
      {"a null interval", R"({"intervalMinutes":null})", std::nullopt},
      {"an interval with a fraction", R"({"intervalMinutes":240.0})", std::nullopt},
      {"a limit with a fraction", R"({"ackMaxChars":1.5})", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(read<HeartbeatConfig>(c.text), c.expected) << c.name;
  // Ties the record's default to the function that supplies it, and the next line then fixes the
  // function's actual values. Together they catch a change to either one.
  EXPECT_EQ(defaults.active_hours, default_hb_active_hours());
  EXPECT_EQ(default_hb_active_hours(), (ActiveHours{.start = "09:00", .end = "21:00", .timezone = "Asia/Shanghai"}));
}

TEST(MemoryAutoUpdateRecord, is_written_with_all_eight_keys) {
  auto const empty = read<MemoryAutoUpdateConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MemoryAutoUpdateConfig{});
  // Members without a value are written as null and not left out. Boost.JSON compares objects
  // without regard to the order of keys, so this checks keys and values but not their order.
  EXPECT_EQ(boost::json::value(memory_auto_update_written_form(*empty)),
            boost::json::parse(R"({"enabled":true,"intervalHours":24,"queryThreshold":3,"updateWindowStart":"21:00",)"
                               R"("updateWindowEnd":"09:00","updateWindowTimezone":null,"lastBatchAt":null,)"
                               R"("lastBatchSessionCount":null})"));
  // A full record reads back as it was written.
  auto const full = auto_update([](MemoryAutoUpdateConfig& s) {
    s.enabled = false;
    s.interval_hours = 6;
    s.query_threshold = 0;
    s.update_window_timezone = "UTC";
    s.last_batch_at = "2025-03-01T08:00:00+00:00";
    s.last_batch_session_count = 4294967295U;
  });
  auto const written = memory_auto_update_written_form(full);
  // Counts the keys of a filled record, so that both an almost empty and a full one are known to
  // write the same number.
  EXPECT_EQ(written.size(), 8U);
  // Goes through serialized text and back, which also covers the largest 32-bit count passing
  // through JSON unchanged.
  EXPECT_EQ(read<MemoryAutoUpdateConfig>(boost::json::serialize(written)), full);
}

// Requests refuse the same malformed settings as stored entries do. A negative interval or an
// empty "activeHours" object nested inside makes the entire request unreadable.
TEST(ConfigureRequests, read_by_the_same_rules) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // The members without the surrounding braces, so that rows can append more of them and close the
  // object themselves. It lacks "enabled", which the evolution request requires.
  std::string const base = R"("agentId":"a","workspaceId":"w","workspacePath":"/w")";
  Case const evolution_cases[] = {
      {"the least request", "{" + base + R"(,"enabled":true})", true},
      {"without enabled", "{" + base + "}", false},
      {"a null workspace id", R"({"agentId":"a","workspaceId":null,"workspacePath":"/w","enabled":true})", false},
      {"a server that is not a text", "{" + base + R"(,"enabled":true,"mcpEnabledServers":["x",1]})", false},
      {"malformed settings inside", "{" + base + R"(,"enabled":true,"memoryAutoUpdate":{"intervalHours":-1}})",
       false},
      {"malformed heartbeat inside", "{" + base + R"(,"enabled":true,"heartbeat":{"activeHours":{}}})", false},
  };
  for (auto const& c : evolution_cases)
    EXPECT_EQ(read<ConfigureMemoryEvolutionTasksRequest>(c.text).has_value(), c.reads) << c.name;

  // Whatever "runtimeConfig" holds is taken whole; null is none.
  auto const taken = read<ConfigureMemoryEvolutionTasksRequest>(
      "{" + base + R"(,"enabled":false,"runtime":"codex","runtimeConfig":{"model":["m",1,{"x":null}]},)" +
      R"("mcpEnabledServers":["s"],"heartbeat":{}})");
  // An assertion and not an expectation, since the lines below dereference the result.
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->runtime_config, boost::json::parse(R"({"model":["m",1,{"x":null}]})"));
  EXPECT_EQ(taken->mcp_enabled_servers, (std::vector<std::string>{"s"}));
  // An empty heartbeat object counts as given and takes all defaults; the next line shows that
  // settings left out of the request stay none.
  EXPECT_EQ(taken->heartbeat, HeartbeatConfig{});
  EXPECT_FALSE(taken->memory_auto_update);
  // Values that many languages treat as empty or false must still be kept as a configuration; null
  // alone means that none was given.
  for (std::string const value : {"false", "0", "\"\"", "[]"}) {
    auto const request =
        read<ConfigureMemoryEvolutionTasksRequest>("{" + base + R"(,"enabled":true,"runtimeConfig":)" + value + "}");
    ASSERT_TRUE(request) << value;
    EXPECT_EQ(request->runtime_config, boost::json::parse(value)) << value;
  }
  auto const null_config =
      read<ConfigureMemoryEvolutionTasksRequest>("{" + base + R"(,"enabled":true,"runtimeConfig":null})");
  ASSERT_TRUE(null_config);
  EXPECT_FALSE(null_config->runtime_config);

  // This request needs just an agent and a workspace path. Null is accepted for both settings
  // objects but not for the agent id.
  Case const auto_update_cases[] = {
      {"the least request", R"({"agentId":"a","workspacePath":"/w"})", true},
      {"null settings", R"({"agentId":"a","workspacePath":"/w","memoryAutoUpdate":null,"heartbeat":null})", true},
      {"without a workspace", R"({"agentId":"a"})", false},
      {"a null agent", R"({"agentId":null,"workspacePath":"/w"})", false},
      {"a zone of another type", R"({"agentId":"a","workspacePath":"/w","memoryAutoUpdate":{"updateWindowTimezone":1}})",
       false},
  };
  for (auto const& c : auto_update_cases)
    EXPECT_EQ(read<ConfigureMemoryAutoUpdateTaskRequest>(c.text).has_value(), c.reads) << c.name;
}

}  // namespace
}  // namespace quillop::agent_config
