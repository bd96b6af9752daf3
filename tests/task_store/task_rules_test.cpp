/*
 * Runs the task_store input rules for names, workspace paths, runtime choice, provider routing and
 * managed kinds against tables of cases. Each test walks its rows, hands the inputs to one or two
 * rule functions and compares the result or the exact error text. The rows share nothing, so their
 * order does not matter.
 */
#include "task_store/task_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace quillop;
using std::nullopt;
using std::optional;
using std::string;

// The unit may take several bytes: repeated("任", 120) is 360 bytes of UTF-8 but 120 characters,
// which is how the name test tells a character limit from a byte limit.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The limit is inclusive and applies after trimming: two blanks, 120 characters, a tab and a
// newline make 124 characters, yet the name passes. Trimming has to cover Unicode white space, or
// U+3000 with U+00A0 would count as a two-character name.
TEST(TaskRules, NameRulesCountCharactersOfTheTrimmedName) {
  struct Case {
    std::string label;
    std::string name;
    std::optional<std::string> error;
  };
  Case const cases[] = {
      {"plain", "Write report", nullopt},
      {"120 ascii", repeated("a", 120), nullopt},
      {"121 ascii", repeated("a", 121), "task name exceeds 120 chars"},
      {"120 multi-byte", repeated("任", 120), nullopt},
      {"121 multi-byte", repeated("任", 121), "task name exceeds 120 chars"},
      {"120 with surrounding blanks", "  " + repeated("é", 120) + "\t\n", nullopt},
      {"empty", "", "task name is empty"},
      {"blanks only", " \t\n ", "task name is empty"},
      {"unicode white space only", "\u3000\u00a0", "task name is empty"},
  };
  for (auto const& c : cases) {
    auto const result = task_store::validate_task_name(c.name);
    if (c.error) {
      // error() may be read only when no value is held, so this ASSERT has to come first; it ends
      // the test if a row is wrongly accepted.
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(result) << c.label << ": " << (result ? "" : result.error());
    }
  }
}

// Only the ends are trimmed: dot segments and a trailing slash stay, and a path that does not
// exist is accepted. A drive letter or a tilde does not make a path absolute, and the error quotes
// the trimmed text.
TEST(TaskRules, WorkspacePathIsTrimmedAndMustBeAbsolute) {
  struct Case {
    std::string path;
    std::expected<std::string, std::string> expected;
  };
  Case const cases[] = {
      {"/home/me/project", "/home/me/project"},
      {"  /home/me/project \n", "/home/me/project"},
      {"/home/../tmp/./x/", "/home/../tmp/./x/"},
      {"/does/not/exist", "/does/not/exist"},
      {"", std::unexpected(std::string("workspacePath is empty"))},
      {"  \t ", std::unexpected(std::string("workspacePath is empty"))},
      {" relative/dir ",
       std::unexpected(std::string("workspacePath must be absolute: relative/dir"))},
      {"C:\\work", std::unexpected(std::string("workspacePath must be absolute: C:\\work"))},
      {"~/work", std::unexpected(std::string("workspacePath must be absolute: ~/work"))},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(task_store::canonicalize_workspace_path(c.path), c.expected) << "path: " << c.path;
  }
}

// Presence decides, not content: an empty provider id still sets "builtin", and an empty runtime
// counts as named and stays empty.
TEST(TaskRules, ProviderPinsTheBuiltinRuntimeOnlyWhenNoneIsNamed) {
  struct Case {
    optional<string> provider;
    optional<string> runtime;
    optional<string> after;
  };
  Case const cases[] = {
      {"openrouter", nullopt, "builtin"}, {"", nullopt, "builtin"},
      {"openrouter", "codex", "codex"},   {"openrouter", "", ""},
      {nullopt, nullopt, nullopt},        {nullopt, "codex", "codex"},
  };
  for (auto const& c : cases) {
    // The rule changes its second argument in place, so each row works on a copy and keeps the
    // original for the message.
    auto runtime = c.runtime;
    task_store::pin_runtime_for_provider_id(c.provider, runtime);
    EXPECT_EQ(runtime, c.after) << "provider " << c.provider.value_or("<none>") << " runtime "
                                << c.runtime.value_or("<none>");
  }
}

// Pairing is checked before the codex rule, so "p" with codex and no model gets the pairing text.
// An empty string counts as given for both provider and model, and the runtime is compared
// exactly.
TEST(TaskRules, ProviderRoutingNeedsAModelAndRefusesCodex) {
  std::string const pairing =
      "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model";
  std::string const codex =
      "外部 runtime 'codex' 自管 provider — 不允许同时指定 providerId（请在该 runtime "
      "自身的设置中切换 provider）";
  struct Case {
    std::string label;
    optional<string> provider;
    optional<string> model;
    optional<string> runtime;
    optional<string> error;
  };
  Case const cases[] = {
      {"nothing", nullopt, nullopt, nullopt, nullopt},
      {"provider and model", "p", "m", "builtin", nullopt},
      {"model alone", nullopt, "m", nullopt, nullopt},
      {"codex alone", nullopt, nullopt, "codex", nullopt},
      {"codex with model only", nullopt, "m", "codex", nullopt},
      {"provider without model", "p", nullopt, "builtin", pairing},
      {"empty provider without model", "", nullopt, nullopt, pairing},
      {"empty provider with empty model", "", "", nullopt, nullopt},
      {"provider without model and codex: pairing first", "p", nullopt, "codex", pairing},
      {"codex with provider", "p", "m", "codex", codex},
      {"Codex is another runtime", "p", "m", "Codex", nullopt},
      {"padded codex is another runtime", "p", "m", " codex", nullopt},
  };
  for (auto const& c : cases) {
    auto const result = task_store::validate_task_provider_routing(c.provider, c.model, c.runtime);
    if (c.error) {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(result) << c.label;
    }
  }
}

TEST(TaskRules, ManagedKindIsTrimmedAndLimitedToTheSystemKinds) {
  using Result = std::expected<optional<string>, string>;
  struct Case {
    optional<string> kind;
    // Holds one of three outcomes: an error, a success without a kind for missing or blank input,
    // or a success with the trimmed kind.
    Result expected;
  };
  Case const cases[] = {
      {nullopt, optional<string>{}},
      {"", optional<string>{}},
      {"  \t", optional<string>{}},
      {"memory_gardener", optional<string>{"memory_gardener"}},
      {" memory_molt \n", optional<string>{"memory_molt"}},
      {"memory_auto_update_batch", optional<string>{"memory_auto_update_batch"}},
      {"Memory_Molt", std::unexpected(string("unsupported managedKind: Memory_Molt"))},
      {"  other ", std::unexpected(string("unsupported managedKind: other"))},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(task_store::normalize_managed_kind(c.kind), c.expected) << c.kind.value_or("<none>");
    // The predicate has to trim as well: " memory_molt \n" is true, while a blank, missing or
    // unknown kind is false.
    EXPECT_EQ(task_store::is_system_managed_kind(c.kind.value_or("")),
              c.expected.has_value() && c.expected->has_value())
        << c.kind.value_or("<none>");
  }
}

}  // namespace
