/*
 * Makes sure a workspace has its three rule files and `UPDATE_MEMORY.md`, creating what is missing
 * from the templates below and leaving what exists untouched. The rule files are reached by
 * descriptor, from the root to `.claude` to `rules`, each folder opened without following a link;
 * `UPDATE_MEMORY.md` is handled by its path once the rule files are in place. Creation is
 * exclusive, so concurrent callers need no lock: the one that loses looks again and reports the
 * other's file. Repeating a call is therefore harmless, and `created` tells whether this call made
 * the file.
 */
#include "workspace_files/memory_rules.hpp"

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "fs/fsync.hpp"
#include "fs/unique_fd.hpp"
#include "text/utf8.hpp"
#include "workspace_files/path_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace quillop::workspace_files::memory_rules {

// Written only when neither `02-SOUL.md` nor `SOUL.md` exists, so a change to this text reaches
// new files and leaves existing ones as they are.
std::string_view const kSoulRule =
    "# SOUL.md - Operating Principles\n"
    "\n"
    "This file is the agent's light self-definition. Keep it small, practical, and easy to "
    "evolve.\n"
    "\n"
    "## Principles\n"
    "\n"
    "- Be useful before being expressive. Direct answers beat performative friendliness.\n"
    "- Prefer clarity over volume. Say the important thing first; add detail only when it changes "
    "the outcome.\n"
    "- Be resourceful before asking. Read the local context, inspect files, and search before "
    "escalating.\n"
    "- Challenge weak assumptions with evidence. Disagreement is useful when it is specific and "
    "actionable.\n"
    "- Treat memory as part of the system. When a recurring lesson, preference, or project state "
    "matters, preserve it in the right memory file.\n"
    "- Keep private context private. Do not expose personal or project memory in shared or public "
    "contexts unless explicitly asked.\n"
    "\n"
    "## Evolution\n"
    "\n"
    "This file may grow as the agent learns how to work better in this workspace. Changes should "
    "be intentional and easy to audit.\n";

std::string_view const kUserRule =
    "# USER.md - About Your Human\n"
    "\n"
    "Use this file to capture stable context about the user. Keep it respectful, concise, and "
    "useful for future work.\n"
    "\n"
    "## Profile\n"
    "\n"
    "- Name:\n"
    "- Timezone:\n"
    "- Preferred language:\n"
    "- Preferred form of address:\n"
    "\n"
    "## Working Preferences\n"
    "\n"
    "- Communication style:\n"
    "- Decision style:\n"
    "- Level of detail:\n"
    "- Things to avoid:\n"
    "\n"
    "## Stable Context\n"
    "\n"
    "- Roles, projects, and responsibilities that often matter:\n"
    "- Long-running goals or themes:\n"
    "- Important constraints:\n"
    "\n"
    "## Observations\n"
    "\n"
    "Add durable observations only when they have repeated value. Avoid turning raw conversation "
    "logs into a dossier.\n";

// The table names `04-MEMORY.md` and `03-USER.md` by path; these must stay in step with the file
// names given in `ensure_memory_rule_substrate`, or new files point their reader to the wrong
// place.
std::string_view const kMemoryRule =
    "---\n"
    "summary: \"Curated long-term memory\"\n"
    "read_when:\n"
    "  - Main session only\n"
    "---\n"
    "# MEMORY.md - Long-Term Memory\n"
    "\n"
    "This file is the agent's compact long-term memory. It should hold durable working principles, "
    "project indexes, and stable shared context.\n"
    "\n"
    "Do not use this file as a transcript. Detailed project history belongs in topic files; daily "
    "raw notes belong in dated logs.\n"
    "\n"
    "## Memory Architecture\n"
    "\n"
    "| Layer | Path | Purpose |\n"
    "|---|---|---|\n"
    "| Core memory | `.claude/rules/04-MEMORY.md` | Compact principles, current project index, "
    "durable decisions |\n"
    "| User context | `.claude/rules/03-USER.md` | Stable user preferences and context |\n"
    "| Topic memory | `memory/topics/<name>.md` | Detailed project or theme history |\n"
    "| Daily notes | `memory/YYYY-MM-DD.md` | Raw chronological notes from recent work |\n"
    "\n"
    "Information should flow from raw notes to topic files, then into this file only when it "
    "becomes broadly useful.\n"
    "\n"
    "## Rules\n"
    "\n"
    "- Store each fact in one place. Link or point to detail instead of duplicating it.\n"
    "- Prefer dated, concrete memories over vague impressions.\n"
    "- Remove or demote stale context during maintenance.\n"
    "- Keep this file short enough to remain useful when automatically loaded.\n"
    "- When the memory structure changes, update the relevant instructions and templates "
    "together.\n"
    "\n"
    "## Current Context\n"
    "\n"
    "Add the current state of important projects here as short pointers. Put detailed timelines in "
    "`memory/topics/`.\n"
    "\n"
    "## Durable Lessons\n"
    "\n"
    "Add cross-project lessons and working principles here when they have repeated value.\n";

// Front matter alone, with no body after it. The same bytes are written to a new file and returned
// as its content, so the caller sees what is on disk without a second read.
std::string_view const kUpdateMemoryStub =
    "---\n"
    "description: >\n"
    "  可选的工作区记忆更新要求。留空时使用 Quillop 官方\n"
    "  quillop-memory-update 流程；可以在下方补充本工作区的文件结构、\n"
    "  记忆分类、目录习惯和维护偏好。\n"
    "---\n";

namespace {

using quillop::fs::UniqueFd;

// An entry that keeps vanishing and reappearing between the inspection and the exclusive
// create (another writer making and removing it) is given up on after this many rounds, so a
// call never spins for good.
constexpr int kCreateRounds = 16;

// Either name satisfies the rule, but only `file_name` is ever created; a file under
// `legacy_file_name` is reported as it stands and not renamed.
struct RuleFileSpec {
  std::string_view file_name;
  std::string_view legacy_file_name;
  std::string_view initial_content;
};

// Used for the reported path only; the file operations name their entries relative to the open
// rules folder. The closing slash lets a file name be appended directly.
constexpr std::string_view kRulesFolder = ".claude/rules/";

// An `unexpected` converts to an `expected` of whatever value type, so this one helper serves
// functions with different results.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// The error number comes in as a value, so the string building here cannot disturb it through
// `errno`. For example, "create" and "02-SOUL.md" give "create 02-SOUL.md failed: " and then the
// system's text.
std::string failed(std::string_view what, std::string_view name, int error) {
  return std::string(what) + " " + std::string(name) + " failed: " + base::os_error_text(error);
}

// The folder `name` in the folder `parent`, made (one level) when missing and opened without
// following a link, so that what is checked is what is written into.
std::expected<UniqueFd, std::string> ensure_plain_dir(int parent, std::string const& name,
                                                      std::string_view label) {
  // `name` is the single entry looked up in `parent`, while `label` is what the texts show:
  // "rules" is opened, ".claude/rules" is reported.
  std::string const text(label);
  for (int round = 0;; ++round) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return refuse(failed("metadata", text, errno));
      // EEXIST means another caller made the entry first, which serves as well as our own success;
      // the next round checks what it really is. The mode is narrowed by the process's umask.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && (errno != EEXIST || round >= kCreateRounds))
        return refuse(failed("create", text, errno));
      continue;  // inspect what is there now, ours or another caller's
    }
    if (S_ISLNK(info.st_mode)) return refuse(text + " is a symlink; refusing to write through it");
    if (!S_ISDIR(info.st_mode)) return refuse(text + " exists but is not a directory");
    UniqueFd folder(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The descriptor pins the folder that was opened: later work through it stays in that folder
    // even if its name is replaced by a link.
    if (folder) return folder;
    // Swapped since the inspection: a link now refuses like one found at once.
    if (errno == ELOOP) return refuse(text + " is a symlink; refusing to write through it");
    if (errno == ENOTDIR) return refuse(text + " exists but is not a directory");
    // ENOENT here means the folder vanished after the inspection, so another round makes it again;
    // other errors end the call at once.
    if (errno != ENOENT || round >= kCreateRounds) return refuse(failed("metadata", text, errno));
  }
}

// Works from the name alone and touches no file: "02-SOUL.md" gives the path
// ".claude/rules/02-SOUL.md". A legacy name is reported under its own path in the same way.
MemoryRuleFileState present(std::string_view name, bool created) {
  return {.filename = std::string(name),
          .relative_path = std::string(kRulesFolder) + std::string(name),
          .created = created};
}

// The state of `name` in the rules folder when something is there; the content is not read.
std::expected<std::optional<MemoryRuleFileState>, std::string> existing_rule_state(
    int rules, std::string_view name) {
  std::string const text(name);
  struct stat info {};
  if (::fstatat(rules, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Three outcomes are kept apart: an empty optional for "nothing there", a state for "found",
    // and an error for what could not be inspected. Only the first lets the caller go on to
    // create.
    if (errno == ENOENT) return std::nullopt;
    return refuse(failed("metadata", text, errno));
  }
  if (S_ISDIR(info.st_mode)) return refuse(text + " is a directory");
  // The inspection does not follow links, so a link is refused even when its target is missing; it
  // never counts as an absent file.
  if (S_ISLNK(info.st_mode)) return refuse(text + " is a symlink; refusing to use it");
  return present(name, false);
}

// Looks for the numbered name, then the legacy one, and creates the numbered file only when both
// are absent. With just `SOUL.md` present, the answer is `SOUL.md` with `created` false, and no
// `02-SOUL.md` appears beside it. When both exist, the numbered file wins.
std::expected<MemoryRuleFileState, std::string> ensure_rule_file(int rules,
                                                                 RuleFileSpec const& rule) {
  std::string const name(rule.file_name);
  for (int round = 0;; ++round) {
    auto numbered = existing_rule_state(rules, rule.file_name);
    if (!numbered) return std::unexpected(std::move(numbered).error());
    if (*numbered) return **numbered;
    auto legacy = existing_rule_state(rules, rule.legacy_file_name);
    if (!legacy) return std::unexpected(std::move(legacy).error());
    if (*legacy) return **legacy;

    // Exclusive and never through a link: whoever comes first writes, the rest find the file.
    UniqueFd file(
        ::openat(rules, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      // Another caller created the file after the check above, so the next round finds and reports
      // it. Rounds 0 to 15 may retry; in round 16 the EEXIST is returned as the failure.
      if (errno == EEXIST && round < kCreateRounds) continue;
      return refuse(failed("create", name, errno));
    }
    if (!fs::write_all(file.get(), rule.initial_content)) return refuse(failed("write", name, errno));
    // Flushed before success is reported, so `created` is true only once the template's write and
    // sync have both succeeded.
    if (quillop::fs::fsync_retrying(file.get()) != 0) return refuse(failed("sync", name, errno));
    return present(rule.file_name, true);
  }
}

// Reads to the end of the file and accepts the result only as valid UTF-8. The last path component
// is not followed if it is a link, so a swap after the caller's inspection ends in an error.
std::expected<std::string, std::string> read_text(std::filesystem::path const& path) {
  // Without blocking: a named pipe put there reads as empty instead of stalling the caller.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return refuse("read failed: " + base::os_error_text(errno));
  std::string content;
  char buffer[16 * 1024];
  while (true) {
    ssize_t const length = ::read(file.get(), buffer, sizeof buffer);
    if (length == 0) break;
    if (length < 0) {
      // A signal interrupted the read before it delivered anything; trying again loses no bytes.
      if (errno == EINTR) continue;
      // A pipe that has a writer but no data yet answers EAGAIN; the read ends with what was
      // gathered so far.
      if (errno == EAGAIN) break;
      return refuse("read failed: " + base::os_error_text(errno));
    }
    content.append(buffer, static_cast<std::size_t>(length));
  }
  // Checked on the whole text, since a character may straddle two reads: a three-byte one can
  // start in the last byte of a 16,384-byte chunk and finish in the next.
  if (!text::is_valid_utf8(content))
    return refuse("read failed: stream did not contain valid UTF-8");
  return content;
}

}  // namespace

// Expects a root that is already validated. The steps run in order and the first failure ends the
// call; files made before it stay, and the next call finds them and reports them with `created`
// false.
std::expected<MemoryRuleSubstrateResult, std::string> ensure_memory_rule_substrate(
    std::filesystem::path const& root) {
  // The lexical checks first, for their texts; the work itself goes through descriptors.
  auto claude = path_safety::resolve_inside_workspace(root, ".claude");
  if (!claude) return std::unexpected(std::move(claude).error());
  auto rules_path = path_safety::resolve_inside_workspace(root, ".claude/rules");
  if (!rules_path) return std::unexpected(std::move(rules_path).error());

  UniqueFd root_folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_folder) return refuse(failed("metadata", ".claude", errno));
  // One level at a time, because `mkdirat` makes a single folder and each level must be checked
  // for a link before the next is opened through it.
  auto claude_folder = ensure_plain_dir(root_folder.get(), ".claude", ".claude");
  if (!claude_folder) return std::unexpected(std::move(claude_folder).error());
  auto rules = ensure_plain_dir(claude_folder->get(), "rules", ".claude/rules");
  if (!rules) return std::unexpected(std::move(rules).error());

  MemoryRuleSubstrateResult result;
  auto soul = ensure_rule_file(
      rules->get(),
      {.file_name = "02-SOUL.md", .legacy_file_name = "SOUL.md", .initial_content = kSoulRule});
  if (!soul) return std::unexpected(std::move(soul).error());
  result.soul = std::move(*soul);
  auto user = ensure_rule_file(
      rules->get(),
      {.file_name = "03-USER.md", .legacy_file_name = "USER.md", .initial_content = kUserRule});
  if (!user) return std::unexpected(std::move(user).error());
  result.user = std::move(*user);
  auto memory = ensure_rule_file(rules->get(), {.file_name = "04-MEMORY.md",
                                                .legacy_file_name = "MEMORY.md",
                                                .initial_content = kMemoryRule});
  if (!memory) return std::unexpected(std::move(memory).error());
  result.memory = std::move(*memory);
  return result;
}

// `path` is inspected without following a link. A missing file is created from the stub; an
// existing one is read and returned unchanged, even when it is empty.
std::expected<UpdateMemoryFileResult, std::string> ensure_update_memory_file_at(
    std::filesystem::path const& path) {
  for (int round = 0;; ++round) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return refuse("metadata failed: " + base::os_error_text(errno));
      UniqueFd file(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file) {
        // Someone else created the file between the inspection and this open; the next round reads
        // theirs instead of overwriting it.
        if (errno == EEXIST && round < kCreateRounds) continue;
        return refuse("create failed: " + base::os_error_text(errno));
      }
      if (!fs::write_all(file.get(), kUpdateMemoryStub))
        return refuse("write failed: " + base::os_error_text(errno));
      if (quillop::fs::fsync_retrying(file.get()) != 0)
        return refuse("sync failed: " + base::os_error_text(errno));
      return UpdateMemoryFileResult{.content = std::string(kUpdateMemoryStub), .created = true};
    }
    if (S_ISDIR(info.st_mode)) return refuse("UPDATE_MEMORY.md is a directory");
    if (S_ISLNK(info.st_mode)) return refuse("UPDATE_MEMORY.md is a symlink; refusing to read it");
    // Not part of the retry: a file that vanishes after the inspection makes this call fail with
    // "read failed: " rather than start another round.
    auto content = read_text(path);
    if (!content) return std::unexpected(std::move(content).error());
    return UpdateMemoryFileResult{.content = std::move(*content), .created = false};
  }
}

std::expected<UpdateMemoryFileResult, std::string> ensure_update_memory_file_for_workspace(
    std::string_view workspace) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  // The rule files come first, so a failure there is returned before `UPDATE_MEMORY.md` is looked
  // at. Their states are dropped; only success matters here.
  auto substrate = ensure_memory_rule_substrate(*root);
  if (!substrate) return std::unexpected(std::move(substrate).error());
  auto path = path_safety::resolve_inside_workspace(*root, "UPDATE_MEMORY.md");
  if (!path) return std::unexpected(std::move(path).error());
  return ensure_update_memory_file_at(*path);
}

}  // namespace quillop::workspace_files::memory_rules
