/*
 * Builds a generated wiki in a staging folder under the workspace and puts it live by renames, so
 * readers do not meet a half-written tree. commit_artifact drives this in a fixed order: undo an
 * interrupted swap, set the old staging aside, collect the user's notes from the live tree, write
 * the new files, then swap. The marker ".staging/swap" is the state that commit and recovery
 * share: it exists from before the first rename until the swap is done or undone, and holds the
 * locale whose folder is moving. The manifest is read and written apart from the commit, which
 * only returns counts and the trash to remove. Failures come back as text that names the step.
 */
#include "wiki/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "fs/file_io.hpp"
#include "fs/fsync.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "time/instant.hpp"
#include "time/rfc3339.hpp"

namespace quillop::wiki {

namespace stdfs = std::filesystem;

// The record is built on the first call and shared from then on; the language makes that first
// initialization thread-safe, and the returned reference stays valid while the program runs.
json::Record<WikiUsageTotals> const& json_record(std::type_identity<WikiUsageTotals>) {
  static auto const record = json::Record<WikiUsageTotals>("WikiUsageTotals")
                                 .required("lastInput", &WikiUsageTotals::last_input)
                                 .required("lastOutput", &WikiUsageTotals::last_output)
                                 .required("totalInput", &WikiUsageTotals::total_input)
                                 .required("totalOutput", &WikiUsageTotals::total_output)
                                 .objects_only();
  return record;
}

// The quoted keys are the names stored in the manifest on disk. Renaming a C++ member changes
// nothing there, but changing a key changes the file format for wikis already written.
json::Record<WikiManifest> const& json_record(std::type_identity<WikiManifest>) {
  static auto const record = json::Record<WikiManifest>("WikiManifest")
                                 .required("schemaVersion", &WikiManifest::schema_version)
                                 .required("workspacePath", &WikiManifest::workspace_path)
                                 .required("status", &WikiManifest::status)
                                 .required("generation", &WikiManifest::generation)
                                 .required("locale", &WikiManifest::locale)
                                 .required("moduleCount", &WikiManifest::module_count)
                                 .required("docCount", &WikiManifest::doc_count)
                                 .optional("lastGeneratedAt", &WikiManifest::last_generated_at)
                                 .optional("lastUpdatedAt", &WikiManifest::last_updated_at)
                                 .optional("lastError", &WikiManifest::last_error)
                                 .required("autoUpdate", &WikiManifest::auto_update)
                                 .optional("mode", &WikiManifest::mode)
                                 .optional("usage", &WikiManifest::usage)
                                 .required("fingerprints", &WikiManifest::fingerprints)
                                 .objects_only();
  return record;
}

// Sets only the path; the other fields keep the defaults that the type gives them.
WikiManifest WikiManifest::make_new(std::string workspace_path) {
  WikiManifest manifest;
  manifest.workspace_path = std::move(workspace_path);
  return manifest;
}

namespace store {
namespace {

// Matched to kCardNames by position: the card loop in commit_artifact uses one index for both, so
// a card name added or moved there needs the same change here.
constexpr std::string_view kDefaultLabels[] = {"概述", "架构设计", "技术栈", "编码规范", "特殊配置与命令"};
constexpr char const* kManifestName = "manifest.json";
constexpr char const* kPlanName = "plan.json";

// Spelled out as ranges so that the answer does not depend on the C locale and a byte above 127,
// part of a multi-byte UTF-8 character, is plainly refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Must be called directly after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates or truncates `path` and writes the parts one after another, straight from where
// they lie (a document's body stays in the artifact's buffer); no temporary: a commit's
// files sit in the staging tree, which becomes visible only by the final renames.
std::error_code write_parts(stdfs::path const& path, std::span<std::string_view const> parts) {
  // With O_NOFOLLOW the open fails when the last component is a link, so a write never lands on a
  // link's target. The mode is narrowed by the process umask.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return last_error();
  // Eight slots are enough for the longest caller, a card file with seven parts. A caller that
  // passes more than eight non-empty parts gets an error before any byte is written.
  std::array<::iovec, 8> pending{};
  std::size_t count = 0;
  for (auto const part : parts) {
    // Empty parts take no slot. When all parts are empty, the write loop does not run and the file
    // is left empty.
    if (part.empty()) continue;
    if (count == pending.size()) return std::make_error_code(std::errc::argument_list_too_long);
    pending[count++] = ::iovec{const_cast<char*>(part.data()), part.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    // Writes everything still pending in one call. For parts of 2, 5 and 1 bytes, a call that
    // writes 4 drops the first part and moves the second on by 2, leaving 3 and 1 bytes for the
    // next round.
    ssize_t written = ::writev(fd.get(), pending.data() + first, static_cast<int>(count - first));
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so the same write is simply
      // tried again.
      if (errno == EINTR) continue;
      return last_error();
    }
    // A short write resumes where it stopped, inside whichever part that was.
    while (first < count && static_cast<std::size_t>(written) >= pending[first].iov_len) {
      written -= static_cast<ssize_t>(pending[first].iov_len);
      ++first;
    }
    if (first < count) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + written;
      pending[first].iov_len -= static_cast<std::size_t>(written);
    }
  }
  // Closed by hand because some file systems report a failed write only here, and a destructor
  // could not pass that on. release() gives up ownership first, so the descriptor is not closed
  // twice.
  if (::close(fd.release()) != 0) return last_error();
  return {};
}

std::error_code write_plain(stdfs::path const& path, std::string_view bytes) {
  std::string_view const parts[] = {bytes};
  return write_parts(path, parts);
}

// The swap marker must survive whatever follows it, or an interrupted swap would go unseen.
std::error_code write_flushed(stdfs::path const& path, std::string_view bytes) {
  if (auto error = write_plain(path, bytes)) return error;
  // The file comes first, then its folder: syncing the file keeps its bytes, syncing the folder
  // keeps the entry that names it. A read-only descriptor is enough for both.
  for (auto const& target : {path, path.parent_path()}) {
    fs::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return last_error();
    if (fs::fsync_retrying(fd.get()) != 0) return last_error();
  }
  return {};
}

// A link counts as existing even when its target is gone. A path that cannot be examined counts as
// absent, just like one that is not there.
bool exists_no_follow(stdfs::path const& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type() != stdfs::file_type::not_found && !error;
}

// Returns a copy. A null object gives the fallback, so callers can pass the result of if_object()
// unchecked. A member that is present is returned whatever its type: an "exclude" of null stays
// null and does not become the fallback.
boost::json::value member_or(boost::json::object const* object, std::string_view key, boost::json::value fallback) {
  if (object != nullptr) {
    if (auto const* found = object->if_contains(key)) return *found;
  }
  return fallback;
}

// The view points into the object's own string or into the fallback, so it must not outlive
// either. A member that is not a string counts as missing, but an empty string is a value and is
// returned as it is.
std::string_view text_member(boost::json::object const* object, std::string_view key, std::string_view fallback) {
  if (object != nullptr) {
    if (auto const* found = object->if_contains(key); found != nullptr && found->is_string()) {
      auto const& text = found->get_string();
      return {text.data(), text.size()};
    }
  }
  return fallback;
}

// A document's text before its body: the title line and the citation list.
std::string doc_head(boost::json::object const& doc) {
  std::string_view const title = text_member(&doc, "title", "Untitled");
  std::string text;
  text.reserve(title.size() + 64);
  text += "# ";
  text += title;
  text += "\n\n";
  // The block is written only for a non-empty array. Entries that are not strings are passed over.
  if (auto const* citations = doc.if_contains("citations");
      citations != nullptr && citations->is_array() && !citations->get_array().empty()) {
    text += "<cite>\n**本文引用的文件**\n";
    for (auto const& citation : citations->get_array()) {
      if (!citation.is_string()) continue;
      std::string_view const target(citation.get_string().data(), citation.get_string().size());
      // The link text is what follows the last slash: "src/db/pool.cpp" becomes "-
      // [pool.cpp](src/db/pool.cpp)". A target without a slash serves as both name and link.
      auto const slash = target.rfind('/');
      std::string_view const name = slash == std::string_view::npos ? target : target.substr(slash + 1);
      text += "- [";
      text += name;
      text += "](";
      text += target;
      text += ")\n";
    }
    text += "</cite>\n\n";
  }
  return text;
}

// Step 4: the user's notes of the live wiki, by module id.
std::map<std::string, std::string> collect_notes(stdfs::path const& root, std::string const& locale) {
  std::map<std::string, std::string> notes;
  stdfs::path const relative = stdfs::path(locale) / "knowledge";
  // Without a live wiki for this locale, as on a first commit, there are no notes to keep. A link
  // in place of the locale or knowledge folder ends here too.
  if (!is_folder_below(root, relative)) return notes;
  stdfs::path const knowledge = root / relative;
  std::error_code error;
  // An error while opening or advancing ends the walk without being reported; the notes found up
  // to then are still returned.
  for (stdfs::directory_iterator it(knowledge, error); !error && it != stdfs::directory_iterator();
       it.increment(error)) {
    auto const& entry = *it;
    std::error_code type_error;
    // is_directory follows links, so the second test is what keeps a linked folder out.
    if (!entry.is_directory(type_error) || entry.is_symlink(type_error)) continue;
    auto const text = read_below(knowledge, entry.path().filename() / "_module.json");
    // A module file that cannot be read or parsed costs only its own notes; the walk goes on with
    // the next folder.
    if (!text) continue;
    auto const value = json::parse(*text);
    if (!value || !value->is_object()) continue;
    auto const& object = value->get_object();
    auto const* id = object.if_contains("id");
    auto const* user_notes = object.if_contains("userNotes");
    if (id == nullptr || !id->is_string() || user_notes == nullptr || !user_notes->is_string() ||
        user_notes->get_string().empty())
      continue;
    // Keyed by the id inside the file, not by the folder's name, because commit_artifact looks
    // notes up by the artifact's module id.
    notes[std::string(id->get_string())] = std::string(user_notes->get_string());
  }
  return notes;
}

std::string with_error(std::string_view prefix, std::error_code const& error) {
  return fmt::format("{}{}", prefix, error.message());
}

// set_aside_staging finds leftovers by this prefix alone, so folders named with another prefix
// would never be claimed or removed.
constexpr std::string_view kTrashPrefix = ".trash-";

// The name lies directly in the wiki root, so moving a folder there stays a plain rename within
// one tree. Uniqueness rests on 64 random bits written as 16 hex digits; nothing checks whether
// the name is taken. Each thread has its own generator, so no lock is needed.
stdfs::path fresh_trash_name(stdfs::path const& root) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return root / fmt::format("{}{:016x}", kTrashPrefix, random());
}

// Step 3 without the removal: leftovers of earlier commits (a crash, or a removal still
// running) are claimed under fresh names, so that no two removals walk one tree, then the
// previous staging is moved aside. Answers what the caller is to remove.
std::expected<std::vector<stdfs::path>, std::string> set_aside_staging(stdfs::path const& root) {
  std::vector<stdfs::path> trash;
  std::vector<stdfs::path> leftovers;
  std::error_code error;
  // Names are gathered first and renamed afterwards. A claimed folder keeps the prefix, so
  // renaming during the walk could make the iterator meet it again under its new name.
  for (stdfs::directory_iterator it(root, error); !error && it != stdfs::directory_iterator(); it.increment(error)) {
    if (it->path().filename().native().starts_with(kTrashPrefix)) leftovers.push_back(it->path());
  }
  for (auto const& leftover : leftovers) {
    stdfs::path claimed = fresh_trash_name(root);
    std::error_code moved;
    stdfs::rename(leftover, claimed, moved);
    // Gone already: its removal finished meanwhile.
    if (!moved) trash.push_back(std::move(claimed));
  }
  stdfs::path const staging = root / ".staging";
  if (exists_no_follow(staging)) {
    stdfs::path claimed = fresh_trash_name(root);
    stdfs::rename(staging, claimed, error);
    // Folders already claimed stay on disk under the prefix, where the next commit finds them
    // again.
    if (error) return std::unexpected(with_error("clean staging: ", error));
    trash.push_back(std::move(claimed));
  }
  return trash;
}

// The renames of swap_staged_tree and undo_swap go through a function they are given;
// commit_artifact and recover_interrupted_swap pass this one.
std::error_code system_rename(stdfs::path const& from, stdfs::path const& to) {
  std::error_code error;
  stdfs::rename(from, to, error);
  return error;
}

// Puts back what an interrupted swap moved, judged from what is where: the new tree's
// locale folder still staged means the swap never finished. Answers whether everything that
// needed undoing was undone.
bool undo_swap(stdfs::path const& root, std::string const& locale, RenameStep const& rename) {
  stdfs::path const staging = root / ".staging";
  stdfs::path const live_locale = root / locale;
  stdfs::path const old_locale = staging / "old" / locale;
  stdfs::path const live_plan = root / kPlanName;
  stdfs::path const old_plan = staging / "old" / kPlanName;
  stdfs::path const new_plan = staging / "new" / kPlanName;
  bool undone = true;
  // A failed move is logged and remembered but does not stop the function, so the steps after it
  // decide for themselves whether they may still run.
  auto move = [&](stdfs::path const& from, stdfs::path const& to) {
    if (auto error = rename(from, to)) {
      log::general_log(log::LogLevel::warn,
                  fmt::format("[wiki] cannot undo the swap: {} -> {}: {}", from.string(), to.string(), error.message()));
      undone = false;
    }
  };
  // Moves back only when the live place is empty, so an existing locale folder is never replaced.
  // If the swap stopped just before promoting the new locale, the three moves are: old locale to
  // live, live plan to "new", old plan to live. If it stopped before the plan was promoted, the
  // middle one is skipped.
  if (!exists_no_follow(live_locale) && exists_no_follow(old_locale)) move(old_locale, live_locale);
  // A promoted plan goes back to the staging tree first, so that each step undone leaves a
  // state the next recovery reads the same way.
  if (!exists_no_follow(new_plan) && exists_no_follow(live_plan)) move(live_plan, new_plan);
  // After a failed move the old plan stays in staging, where a later recovery can find it.
  if (undone && !exists_no_follow(live_plan) && exists_no_follow(old_plan)) move(old_plan, live_plan);
  return undone;
}

}  // namespace

std::expected<void, std::string> reject_symlink(stdfs::path const& path) {
  std::error_code error;
  auto const status = stdfs::symlink_status(path, error);
  // A path that cannot be examined passes, and that includes one that does not exist yet:
  // ensure_repowiki_root creates it afterwards.
  if (error) return {};
  if (status.type() == stdfs::file_type::symlink) return std::unexpected("refusing symlink at " + path.string());
  return {};
}

std::expected<stdfs::path, std::string> repowiki_root(stdfs::path const& workspace) {
  std::error_code error;
  auto const status = stdfs::symlink_status(workspace, error);
  if (error) return std::unexpected(with_error("workspace not accessible: ", error));
  // The type is tested as well as the error code, so an absent workspace gets the same kind of
  // answer whichever way the library reports it.
  if (status.type() == stdfs::file_type::not_found)
    return std::unexpected(
        with_error("workspace not accessible: ", std::make_error_code(std::errc::no_such_file_or_directory)));
  if (status.type() != stdfs::file_type::directory) return std::unexpected("workspace path is not a directory");
  stdfs::path const dot_folder = workspace / identity::kWorkspaceDataFolderName;
  if (auto refused = reject_symlink(dot_folder); !refused) return std::unexpected(refused.error());
  stdfs::path root = dot_folder / "repowiki";
  if (auto refused = reject_symlink(root); !refused) return std::unexpected(refused.error());
  return root;
}

// The link checks of repowiki_root come before anything is created. Folders that are already there
// are not an error, so this can be called for each commit.
std::expected<stdfs::path, std::string> ensure_repowiki_root(stdfs::path const& workspace) {
  auto root = repowiki_root(workspace);
  if (!root) return root;
  std::error_code error;
  stdfs::create_directories(*root, error);
  if (error) return std::unexpected(with_error("create repowiki dir: ", error));
  return root;
}

// The locale becomes a folder name next to ".staging", "plan.json" and "manifest.json". Since dots
// and slashes are refused, it can neither collide with those nor lead out of the root: "zh-CN"
// passes, "zh_CN" and ".." do not.
bool is_valid_locale(std::string_view locale) {
  if (locale.empty()) return false;
  for (char const c : locale) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// An id becomes a folder name below "knowledge", beside "_index.json". It has no dot or slash, so
// it stays one component and cannot equal that file's name: "core_db" passes, "core.db" does not.
bool is_valid_module_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char const c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_safe_doc_path(std::string_view path) {
  // The length test comes first, so front() below always has a character to read. Lengths are in
  // bytes, not characters.
  if (path.size() < 3 || path.size() > 256) return false;
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  if (!path.ends_with(".md")) return false;
  std::size_t start = 0;
  while (true) {
    auto const slash = path.find('/', start);
    // Each component is checked, the last one included, before the loop can end. "guide/setup.md"
    // gives "guide" and "setup.md" and passes; "guide//setup.md" fails on an empty part and
    // "../setup.md" on its first part.
    std::string_view const part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// One empty answer covers a manifest that is missing, unreadable, malformed, of another schema
// version or with a bad locale; the caller cannot tell these apart.
std::optional<WikiManifest> read_manifest(stdfs::path const& root) {
  // The manifest can come with a cloned repository: a pipe in its place is never waited on,
  // a link never followed.
  auto const text = fs::read_regular_file(root / kManifestName, fs::LastLink::refuse);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto manifest = json::from_text<WikiManifest>(*text);
  if (!manifest || manifest->schema_version != 1) return std::nullopt;
  // A manifest names the folder that readers open and the notes command rewrites; one that
  // came with a cloned repository must not point them outside the wiki.
  if (!is_valid_locale(manifest->locale)) return std::nullopt;
  return std::move(*manifest);
}

std::string manifest_text(WikiManifest const& manifest) { return json::to_text(manifest, json::Layout::pretty); }

std::expected<void, std::string> write_manifest(stdfs::path const& root, WikiManifest const& manifest) {
  std::string const text = manifest_text(manifest);
  // The settle's outcome is only as good as the manifest that records it, so it is flushed
  // and so is its folder; the temporary has the fixed name the layout gives it.
  auto const written = fs::write_file_atomically(
      root / kManifestName, text,
      fs::WriteOptions{.durability = fs::Durability::file_and_folder, .locked_temporary_suffix = ".tmp"});
  if (written) return {};
  // The failed step decides the answer: up to and including the replace the call fails, while a
  // failure in the folder steps is logged and counts as success.
  switch (written.error().step) {
    case fs::WriteStep::create_temporary:
    case fs::WriteStep::write_temporary:
    case fs::WriteStep::sync_temporary: return std::unexpected(with_error("write manifest tmp: ", written.error().error));
    case fs::WriteStep::replace: break;
    case fs::WriteStep::open_folder:
    case fs::WriteStep::sync_folder:
      // The new manifest is in place: the settle did happen, only its flush is in doubt.
      log::general_log(log::LogLevel::warn, fmt::format("[wiki] manifest folder not flushed: {}: {}", root.string(),
                                                        written.error().error.message()));
      return {};
  }
  return std::unexpected(with_error("rename manifest: ", written.error().error));
}

// UTC with a "Z" and whole seconds, so the stamps share one form and sort by time when compared as
// text.
std::string now_rfc3339() {
  return time::format_rfc3339_utc(time::now(), time::UtcDesignator::z, time::FractionDigits::none);
}

// Keys are sorted, so equal values give equal bytes whatever order the members were inserted in.
// The file is written in place and not flushed, which suits the staging tree and not a live file.
std::expected<void, std::string> write_json(stdfs::path const& path, boost::json::value const& value) {
  std::string const text = json::serialize(value, json::Layout::pretty, json::KeyOrder::sorted);
  if (auto error = write_plain(path, text)) return std::unexpected(fmt::format("write {}: {}", path.string(), error.message()));
  return {};
}

// All six keys are present in the result, with null for a missing one. A module that is not an
// object gives a brief made of nulls.
boost::json::value module_brief(boost::json::value const& module) {
  auto const* object = module.if_object();
  boost::json::object brief;
  for (std::string_view const key : {"dependsOn", "id", "relatedTo", "scope", "summary", "title"})
    brief[key] = member_or(object, key, nullptr);
  return brief;
}

// Expects a complete tree in ".staging/new": the plan and a folder named after the locale. The
// previous plan and locale folder end up in ".staging/old".
std::expected<void, std::string> swap_staged_tree(stdfs::path const& root, std::string const& locale,
                                                  RenameStep const& rename) {
  // Checked again here because the locale is joined to the root and then moved; an empty one would
  // make the root itself the folder to move.
  if (!is_valid_locale(locale)) return std::unexpected("artifact.locale missing/invalid");
  stdfs::path const staging = root / ".staging";
  stdfs::path const old_folder = staging / "old";
  stdfs::path const live_locale = root / locale;
  stdfs::path const live_plan = root / kPlanName;

  std::error_code error;
  stdfs::create_directories(old_folder, error);
  if (error) return std::unexpected(with_error("create old staging: ", error));
  // The marker is on disk before the first rename, so a crash during any of the moves leaves a
  // sign for recovery.
  if (auto marker_error = write_flushed(staging / "swap", locale))
    return std::unexpected(with_error("write swap marker: ", marker_error));

  // Every failure after the first rename puts the previous wiki back before answering.
  auto fail = [&](std::string_view prefix, std::error_code const& cause) -> std::expected<void, std::string> {
    // The marker goes only when everything was put back. Otherwise it stays, and the next commit
    // refuses to set aside a staging folder that may hold the only copy of the live wiki.
    if (undo_swap(root, locale, rename)) std::filesystem::remove(staging / "swap", error);
    return std::unexpected(with_error(prefix, cause));
  };
  if (exists_no_follow(live_locale)) {
    if (auto moved = rename(live_locale, old_folder / locale)) {
      // This is the first rename, so nothing has moved yet: there is nothing to undo and only the
      // marker has to go.
      std::filesystem::remove(staging / "swap", error);
      return std::unexpected(with_error("move old locale: ", moved));
    }
  }
  if (exists_no_follow(live_plan)) {
    if (auto moved = rename(live_plan, old_folder / kPlanName)) return fail("move old plan: ", moved);
  }
  // The plan is promoted before the locale folder. Recovery takes a locale folder still in "new"
  // as proof that the swap is unfinished, which holds only while that folder's rename comes last.
  if (auto moved = rename(staging / "new" / kPlanName, live_plan)) return fail("promote plan: ", moved);
  if (auto moved = rename(staging / "new" / locale, live_locale)) return fail("promote locale: ", moved);
  // The swap is complete at this point, so a failure to remove the marker is ignored: recovery
  // then finds no staged locale folder and just deletes the marker.
  stdfs::remove(staging / "swap", error);
  return {};
}

// Writes the whole artifact to staging and makes it live with the final swap. An error before the
// swap leaves the live wiki as it was, and the half-filled staging is set aside by the next
// commit. On success the caller gets the counts and the folders to hand to remove_trash.
std::expected<WikiCommitOutcome, std::string> commit_artifact(stdfs::path const& workspace,
                                                              boost::json::value const& artifact) {
  auto root = ensure_repowiki_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());

  auto const* top = artifact.if_object();
  std::string_view const locale = text_member(top, "locale", "");
  // An empty locale would make the repowiki folder itself the locale folder.
  if (!is_valid_locale(locale)) return std::unexpected("artifact.locale missing/invalid");
  // top cannot be null here: without an object the locale would have been empty and refused above.
  auto const* modules_value = top->if_contains("modules");
  if (modules_value == nullptr || !modules_value->is_array()) return std::unexpected("artifact.modules missing");
  auto const* docs_value = top->if_contains("docs");
  if (docs_value == nullptr || !docs_value->is_array()) return std::unexpected("artifact.docs missing");
  auto const& modules = modules_value->get_array();
  auto const& docs = docs_value->get_array();
  std::string const locale_name(locale);

  stdfs::path const staging = *root / ".staging";
  stdfs::path const fresh = staging / "new";
  std::error_code error;
  // A swap that a crash interrupted is undone before its staging is set aside. One that
  // cannot be undone keeps the only copy of the live wiki in the staging: refuse.
  recover_interrupted_swap(*root);
  if (has_interrupted_swap(*root))
    return std::unexpected(std::string("clean staging: an interrupted swap could not be undone"));
  // Removing the previous staging (a whole wiki) would hold up the settle; a rename takes
  // it out of the way at once and the caller removes it after answering.
  auto trash = set_aside_staging(*root);
  if (!trash) return std::unexpected(std::move(trash).error());
  stdfs::create_directories(fresh, error);
  if (error) return std::unexpected(with_error("create staging: ", error));

  // Read after the recovery, so that the live tree is whole, and before the swap moves it away.
  // Only notes of this locale are found, and only those whose module id is in the new artifact are
  // written again.
  auto const notes = collect_notes(*root, locale_name);

  boost::json::array briefs;
  briefs.reserve(modules.size());
  for (auto const& module : modules) briefs.push_back(module_brief(module));
  boost::json::object plan;
  plan["exclude"] = member_or(top, "exclude", boost::json::array());
  plan["modules"] = briefs;
  plan["notes"] = member_or(top, "notes", boost::json::array());
  plan["schemaVersion"] = 1;
  if (auto written = write_json(fresh / kPlanName, plan); !written) return std::unexpected(std::move(written).error());

  stdfs::path const knowledge = fresh / locale_name / "knowledge";
  stdfs::create_directories(knowledge, error);
  if (error) return std::unexpected(with_error("create knowledge dir: ", error));
  if (auto written = write_json(knowledge / "_index.json", briefs); !written)
    return std::unexpected(std::move(written).error());

  WikiCommitOutcome outcome{.locale = locale_name, .trash = std::move(*trash)};
  for (auto const& module : modules) {
    auto const* object = module.if_object();
    std::string_view const id = text_member(object, "id", "");
    // An entry that is not an object has the empty id and is skipped here, so object is not null
    // below.
    if (!is_valid_module_id(id)) continue;
    stdfs::path const folder = knowledge / std::string(id);
    // The knowledge folder is there; a repeated id finds its folder made.
    stdfs::create_directory(folder, error);
    if (error) return std::unexpected(with_error("create module dir: ", error));
    // The heading falls back to the id, while "title" in the metadata stays null when the artifact
    // has none.
    std::string_view const heading = text_member(object, "title", id);
    auto const* cards = object->if_contains("cards");
    auto const* labels = object->if_contains("cardLabels");
    auto const* card_object = cards != nullptr ? cards->if_object() : nullptr;
    auto const* label_object = labels != nullptr ? labels->if_object() : nullptr;
    for (std::size_t i = 0; i < std::size(kCardNames); ++i) {
      std::string_view const card = kCardNames[i];
      // For a module titled "Core" the first card begins "# Core — 概述" unless the artifact brings
      // its own label. A card without text still gets its file, with the heading alone.
      std::string_view const text[] = {"# ", heading, " \u2014 ", text_member(label_object, card, kDefaultLabels[i]),
                                       "\n\n", text_member(card_object, card, ""), "\n"};
      if (auto write_error = write_parts(folder / fmt::format("{}.md", card), text))
        return std::unexpected(fmt::format("write card {}: {}", card, write_error.message()));
    }
    boost::json::object meta;
    meta["id"] = id;
    meta["sourceFiles"] = member_or(object, "sourceFiles", boost::json::array());
    meta["summary"] = member_or(object, "summary", nullptr);
    meta["title"] = member_or(object, "title", nullptr);
    auto const kept = notes.find(std::string(id));
    // The member is written even without notes, as an empty string, which collect_notes passes
    // over on the next commit.
    meta["userNotes"] = kept != notes.end() ? kept->second : std::string();
    if (auto written = write_json(folder / "_module.json", meta); !written)
      return std::unexpected(std::move(written).error());
    ++outcome.module_count;
  }

  stdfs::path const content = fresh / locale_name / "content";
  // Folders this commit made: the staging is fresh, so a folder once made stays, and the
  // documents of one folder need not ask for it again.
  std::unordered_set<std::string> made_folders;
  for (auto const& doc : docs) {
    auto const* object = doc.if_object();
    if (object == nullptr) continue;
    auto const* path_value = object->if_contains("path");
    if (path_value == nullptr || !path_value->is_string()) continue;
    std::string_view const path(path_value->get_string().data(), path_value->get_string().size());
    if (!is_safe_doc_path(path)) continue;
    // Joining an absolute path would drop the content folder altogether; is_safe_doc_path has
    // already refused a leading slash.
    stdfs::path const target = content / path;
    if (auto parent = target.parent_path(); !made_folders.contains(parent.native())) {
      stdfs::create_directories(parent, error);
      if (error) return std::unexpected(with_error("create doc dir: ", error));
      made_folders.insert(parent.native());
    }
    // Kept in a named variable because the array below holds only a view of it until the write is
    // done.
    std::string const head = doc_head(*object);
    std::string_view const text[] = {head, text_member(object, "content", ""), "\n"};
    if (auto write_error = write_parts(target, text))
      return std::unexpected(fmt::format("write doc {}: {}", path, write_error.message()));
    ++outcome.doc_count;
  }

  // The new tree's files are not flushed: a kill leaves the page cache intact, and the swap
  // marker (flushed) with the renames keeps the tree old or new whole.
  if (auto swapped = swap_staged_tree(*root, locale_name, system_rename); !swapped)
    return std::unexpected(std::move(swapped).error());
  // Both entries of "new" have moved out by now, so this clears little more than an empty folder.
  // ".staging/old" keeps the previous wiki until the next commit sets it aside.
  stdfs::remove_all(fresh, error);
  return outcome;
}

// Errors are ignored because whatever remains still carries the trash prefix and is claimed by the
// next commit.
void remove_trash(std::vector<stdfs::path> const& trash) {
  for (auto const& folder : trash) {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
  }
}

void recover_interrupted_swap(stdfs::path const& root) {
  stdfs::path const marker = root / ".staging" / "swap";
  if (!has_interrupted_swap(root)) return;
  auto const locale = fs::read_regular_file(marker, fs::LastLink::refuse);
  std::error_code error;
  // Moves are undone only while the staged locale folder is still there; if it is gone, the swap
  // had finished and just the marker is left over. A marker that a crash left empty or cut short
  // names no staged folder, and since it is flushed before the first rename, nothing had moved
  // yet.
  if (locale && is_valid_locale(*locale) && exists_no_follow(root / ".staging" / "new" / *locale)) {
    // When the undo fails the marker is kept, which is how commit_artifact learns that it must
    // refuse.
    if (!undo_swap(root, *locale, system_rename)) return;
  }
  stdfs::remove(marker, error);
  if (error) log::general_log(log::LogLevel::warn, fmt::format("[wiki] cannot remove {}: {}", marker.string(), error.message()));
}

bool has_interrupted_swap(stdfs::path const& root) { return exists_no_follow(root / ".staging" / "swap"); }


namespace {

// The first component on the way to `relative` below `root` that is a link or not a folder:
// its error, or none when every folder on the way is real.
std::error_code check_way(stdfs::path const& root, stdfs::path const& relative, bool last_is_folder) {
  // The root itself is not examined, only what lies below it. For "en/knowledge" the loop looks at
  // "en" and then "en/knowledge"; an empty relative path passes without a look.
  stdfs::path at = root;
  auto const end = relative.end();
  for (auto part = relative.begin(); part != end; ++part) {
    at /= *part;
    struct stat status{};
    // lstat describes the link and not its target, which the next test relies on. A missing
    // component ends the walk with its own error.
    if (::lstat(at.c_str(), &status) != 0) return {errno, std::system_category()};
    if (S_ISLNK(status.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    bool const last = std::next(part) == end;
    if (!last && !S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (last && last_is_folder && !S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace

// check_way vouches for the folders on the way and is told not to require a folder at the end;
// whether the last component is a regular file is left to the read.
std::expected<std::string, std::error_code> read_below(stdfs::path const& root, stdfs::path const& relative) {
  if (auto error = check_way(root, relative, false)) return std::unexpected(error);
  return fs::read_regular_file(root / relative, fs::LastLink::refuse);
}

// An error code converts to true when there is an error, so the negation means that each
// component, the last included, is a real folder.
bool is_folder_below(stdfs::path const& root, stdfs::path const& relative) { return !check_way(root, relative, true); }

}  // namespace store

namespace usage {
namespace {

// Missing, negative, fractional and non-numeric values count as 0. Both integer kinds are tested
// because Boost.JSON's parser stores a number as int64 when it fits and as uint64 only above that
// range.
std::uint64_t token_count(boost::json::object const* usage, std::string_view key) {
  if (usage == nullptr) return 0;
  auto const* value = usage->if_contains(key);
  if (value == nullptr) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the sum itself would wrap. With a at 5 below the maximum and b
  // = 10, the room left is 5, so the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// No "usage" member gives an empty result rather than the previous totals, so the caller decides
// what to keep. A "usage" that is not an object counts as zero tokens and still carries the totals
// on. With 100 input tokens before and 20 now, last_input is 20 and total_input 120.
std::optional<WikiUsageTotals> fold_usage(std::optional<WikiUsageTotals> const& previous,
                                          boost::json::value const& artifact) {
  auto const* top = artifact.if_object();
  if (top == nullptr) return std::nullopt;
  auto const* usage = top->if_contains("usage");
  if (usage == nullptr) return std::nullopt;
  auto const* object = usage->if_object();
  std::uint64_t const input = token_count(object, "inputTokens");
  std::uint64_t const output = token_count(object, "outputTokens");
  WikiUsageTotals const before = previous.value_or(WikiUsageTotals{});
  return WikiUsageTotals{.last_input = input,
                         .last_output = output,
                         .total_input = saturating_add(before.total_input, input),
                         .total_output = saturating_add(before.total_output, output)};
}

}  // namespace usage

}  // namespace quillop::wiki
