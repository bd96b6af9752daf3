// Writers: number forms, escaping, layouts, sorted and declared member order, round trips.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "sample_records.hpp"

namespace quillop::json {
namespace {

using namespace sample;

std::string read_fixture(std::string const& name) {
  std::ifstream in(std::string(QUILLOP_TEST_FIXTURES_DIR) + "/json/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriterNumbers, doubles_take_their_shortest_form_and_keep_the_point) {
  struct Case {
    double value;
    std::string_view text;
  } const cases[] = {
      {1.5, "1.5"},         {60.0, "60.0"},     {0.0, "0.0"},
      {-0.0, "-0.0"},       {0.1, "0.1"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1e20, "1e20"},     {123456.789, "123456.789"},
      {1e-5, "0.00001"},    {1e-7, "1e-7"},     {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
      {-9.223372036854776e18, "-9.223372036854776e18"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.value;
    auto const back = parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->as_double(), c.value) << c.text;
  }
}

TEST(WriterNumbers, integers_stay_exact_and_non_finite_doubles_become_null) {
  boost::json::value value = {std::uint64_t{18446744073709551615ull}, std::int64_t{INT64_MIN},
                              std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::serialize(value), "[18446744073709551615,-9223372036854775808,null]");
}

TEST(WriterText, escapes_only_what_the_format_requires) {
  boost::json::value value = boost::json::string("q\" b\\ / \b\f\n\r\t \x01\x1f \x7f é 中");
  EXPECT_EQ(json::serialize(value), "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f \x7f é 中\"");
}

TEST(WriterText, long_texts_with_escapes_read_back_unchanged) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 7 ? "ab\"\\\n\x01é" : "plain text of some length ";
  auto const written = json::serialize(boost::json::value(boost::json::string(text)));
  auto const back = parse(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), text);
}

TEST(WriterLayout, sorts_keys_at_every_level_by_their_bytes) {
  auto const value = parse(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":1,"B":2,"ab":3,"é":4,"z":5})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::serialize(*value), R"({"B":2,"a":1,"ab":3,"b":{"x":[{"c":2,"d":1}],"y":1},"z":5,"é":4})");
  EXPECT_EQ(json::serialize(*value, Layout::compact, KeyOrder::as_given),
            R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":1,"B":2,"ab":3,"é":4,"z":5})");
}

TEST(WriterLayout, pretty_configuration_text_matches_its_fixture_byte_for_byte) {
  auto const input = read_fixture("config_input.json");
  ASSERT_TRUE(input.starts_with("\xEF\xBB\xBF"));
  auto const value = parse(input, ReadOptions{.byte_order_mark = ByteOrderMark::skip});
  ASSERT_TRUE(value) << value.error().render(Rendering::with_position);
  EXPECT_EQ(json::serialize(*value, Layout::pretty), read_fixture("config_sorted_pretty.json"));
}

TEST(WriterLayout, pretty_writes_empty_containers_inline) {
  EXPECT_EQ(json::serialize(boost::json::value(boost::json::object()), Layout::pretty), "{}");
  EXPECT_EQ(json::serialize(boost::json::value(boost::json::array()), Layout::pretty), "[]");
  auto const value = parse(R"({"a":[],"b":{}})");
  EXPECT_EQ(json::serialize(*value, Layout::pretty), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

DirectInput sample_input() {
  DirectInput input;
  input.name = "名前 \"quoted\"";
  input.executor = TaskExecutor::agent;
  input.workspace_id = "w";
  input.workspace_path = "/p";
  input.task_md_content = "line\nline";
  input.execution_mode = TaskExecutionMode::recurring;
  input.run_mode = TaskRunMode::single_session;
  input.end_conditions = EndConditions{.deadline = -1, .max_runs = 3};
  input.interval_minutes = 4294967295u;
  input.dispatch_at = INT64_MIN;
  input.runtime_config = *parse(R"({"z":1,"a":[true,null,2.5]})");
  input.mcp_enabled_servers = std::vector<std::string>{};
  input.tags = {"x"};
  return input;
}

TEST(WriterRecords, write_members_in_declared_order_and_skip_what_is_absent) {
  EXPECT_EQ(to_text(sample_input()),
            R"({"name":"名前 \"quoted\"","executor":"agent","workspaceId":"w","workspacePath":"/p",)"
            R"("taskMdContent":"line\nline","executionMode":"recurring","runMode":"single-session",)"
            R"("endConditions":{"deadline":-1,"maxRuns":3},"intervalMinutes":4294967295,)"
            R"("dispatchAt":-9223372036854775808,"runtimeConfig":{"a":[true,null,2.5],"z":1},)"
            R"("mcpEnabledServers":[],"tags":["x"]})");
  DirectInput bare;
  EXPECT_EQ(to_text(bare),
            R"({"name":"","executor":"user","workspaceId":"","workspacePath":"","taskMdContent":"","executionMode":"once"})");
  bare.worktree_mode = true;
  EXPECT_TRUE(to_text(bare).ends_with(R"("worktreeMode":true})"));
}

TEST(WriterRecords, a_record_as_a_value_comes_out_with_sorted_keys) {
  EXPECT_EQ(json::serialize(to_value(sample_input())),
            R"({"dispatchAt":-9223372036854775808,"endConditions":{"deadline":-1,"maxRuns":3},)"
            R"("executionMode":"recurring","executor":"agent","intervalMinutes":4294967295,)"
            R"("mcpEnabledServers":[],"name":"名前 \"quoted\"","runMode":"single-session",)"
            R"("runtimeConfig":{"a":[true,null,2.5],"z":1},"tags":["x"],"taskMdContent":"line\nline",)"
            R"("workspaceId":"w","workspacePath":"/p"})");
}

// The text an IPC answer may send unread is the value tree's text, held values' keys as held.
TEST(WriterRecords, written_json_is_the_text_of_the_value_in_the_order_it_holds) {
  std::vector<DirectInput> const rows{sample_input(), DirectInput{}, sample_input()};
  auto const written = write_json(rows);
  EXPECT_EQ(written.text(), json::serialize(to_value(rows), Layout::compact, KeyOrder::as_given));
  EXPECT_NE(written.text().find(R"("runtimeConfig":{"z":1,"a":[true,null,2.5]})"), std::string_view::npos);
  auto const back = parse(written.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, to_value(rows));
  EXPECT_EQ(write_json(std::vector<DirectInput>{}).text(), "[]");
}

TEST(WriterRecords, records_read_back_equal_from_text_and_from_values) {
  auto const input = sample_input();
  auto const from_compact = from_text<DirectInput>(to_text(input));
  ASSERT_TRUE(from_compact) << from_compact.error().render(Rendering::with_path_and_position);
  EXPECT_EQ(*from_compact, input);
  auto const from_pretty = from_text<DirectInput>(to_text(input, Layout::pretty));
  ASSERT_TRUE(from_pretty);
  EXPECT_EQ(*from_pretty, input);
  auto const from_parsed = from_value<DirectInput>(to_value(input));
  ASSERT_TRUE(from_parsed) << from_parsed.error().message();
  EXPECT_EQ(*from_parsed, input);

  Credentials store;
  store.schema_version = 1;
  store.next_credential_version = 18446744073709551615ull;
  store.last_auth_error = AuthError{.code = "store_busy", .message = "凭据", .http_status = 429, .retryable = true};
  store.extra["k"] = boost::json::value{1, "two"};
  auto const pretty = to_text(store, Layout::pretty);
  EXPECT_EQ(pretty,
            "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 18446744073709551615,\n"
            "  \"lastAuthError\": {\n    \"code\": \"store_busy\",\n    \"message\": \"凭据\",\n"
            "    \"httpStatus\": 429,\n    \"retryable\": true\n  },\n  \"extra\": {\n    \"k\": [\n      1,\n"
            "      \"two\"\n    ]\n  },\n  \"quarantined\": false\n}");
  auto const back = from_text<Credentials>(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store);
}

TEST(WriterRecords, untagged_values_write_the_shape_they_hold) {
  ListInput one{StatusFilter{{TaskStatus::blocked}, true}};
  EXPECT_EQ(to_text(one), R"({"status":"blocked"})");
  ListInput many{StatusFilter{{TaskStatus::done, TaskStatus::todo}, false}};
  EXPECT_EQ(to_text(many), R"({"status":["done","todo"]})");
}

}  // namespace
}  // namespace quillop::json
