/*
 * Answers the commands that read a generated wiki and the one that changes a module's notes. Each
 * checks its arguments, opens the wiki through open_wiki and then does its own file work in a
 * further blocking task that owns the opened paths. Opening resolves the workspace and its store,
 * undoes an interrupted swap under the workspace lock and takes the live locale from the manifest.
 * The readers do not hold that lock while they read. The notes command holds it across its write
 * and opens the wiki a second time under it, because the locale may have changed meanwhile.
 */
#include "wiki/read_commands.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "wiki/commands.hpp"
#include "wiki/coordinator.hpp"
#include "wiki/store.hpp"

namespace quillop::wiki {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

boost::json::object tree_node(std::string id, std::string title, std::string_view kind, boost::json::array children) {
  boost::json::object node;
  // Copied here because the same text is moved into "path" below; the two moves must not change
  // places with this line.
  node["id"] = id;
  node["title"] = std::move(title);
  node["kind"] = kind;
  node["path"] = std::move(id);
  node["children"] = std::move(children);
  return node;
}

// Removes the ending as often as it occurs, so "guide.md.md" becomes "guide".
std::string without_md_suffixes(std::string name) {
  while (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

}  // namespace

namespace reading {

// Appends the nodes of one folder to `list` and calls itself for sub-folders. `root` stays the
// same throughout, so the ids are paths below the content folder and not below the current one.
void build_doc_tree(stdfs::path const& root, stdfs::path const& folder, boost::json::array& list) {
  std::error_code error;
  stdfs::directory_iterator listing(folder, error);
  // A folder that cannot be listed contributes no children, but its own node is still added by the
  // caller.
  if (error) return;
  std::vector<stdfs::path> entries;
  for (auto end = stdfs::directory_iterator(); listing != end; listing.increment(error)) {
    // An error partway through ends the listing; the entries collected so far are still shown.
    if (error) break;
    entries.push_back(listing->path());
  }
  // char_traits<char> compares as unsigned bytes, so this is the raw byte order.
  std::sort(entries.begin(), entries.end(),
            [](stdfs::path const& a, stdfs::path const& b) { return a.filename().native() < b.filename().native(); });
  for (auto const& entry : entries) {
    auto const status = stdfs::symlink_status(entry, error);
    if (error) continue;
    // A link is neither a folder nor a document: following one could leave the tree or loop.
    if (stdfs::is_symlink(status)) continue;
    auto const name = text::decode_utf8_lossy(entry.filename().native());
    auto const relative = entry.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    auto rel = text::decode_utf8_lossy(relative.native());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (stdfs::is_directory(status)) {
      boost::json::array children;
      build_doc_tree(root, entry, children);
      // The children are complete before the node is made. A folder without any document is listed
      // too, with an empty array.
      list.push_back(tree_node(std::move(rel), name, "folder", std::move(children)));
    } else if (name.ends_with(".md")) {
      // For "guide/setup.md" the id and path are "guide/setup.md" and the title is "setup". The
      // path has the form cmd_wiki_read_doc takes.
      list.push_back(tree_node(std::move(rel), without_md_suffixes(name), "doc", {}));
    }
  }
}

// Cuts between characters, which needs valid UTF-8 as input; both callers check that first. With
// limit 2, "aé" (bytes 61 C3 A9) would be cut inside the "é", so the cut moves back to 1 and
// leaves "a". The marker comes on top, so the result may be longer than the limit.
std::string truncate_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  auto cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kCutMarker;
  return out;
}

std::string doc_title(std::string_view text, std::string_view fallback) {
  std::size_t start = 0;
  // "<=" lets an empty text or an empty last line through once more; `start` then becomes size + 1
  // and the loop ends before substr could go out of range.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Takes the first heading of level one. "## " does not match, and a doubled marker as in "# #
    // Title" is stripped to "Title".
    if (line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      return std::string(text::trim(line));
    }
    start = end + 1;
  }
  return std::string(fallback);
}

// A missing file, broken JSON and a title that is not a string all give none; the card answer then
// shows the module id instead.
std::optional<std::string> read_module_title(stdfs::path const& module_folder) {
  auto bytes = store::read_below(module_folder, "_module.json");
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto const* title = parsed->as_object().if_contains("title");
  if (title == nullptr || !title->is_string()) return std::nullopt;
  return std::string(title->as_string());
}

}  // namespace reading

namespace {

using framework::CommandResult;
using Failure = std::unexpected<std::string>;

// The wiki a command reads: the workspace key, the store folder and the live locale folder.
struct OpenedWiki {
  // The canonical path, which is also the key for lock_workspace.
  stdfs::path workspace;
  stdfs::path root;
  // The manifest's locale: every read goes below `root` through it, without following links.
  stdfs::path locale;
};

// What the first phase of opening finds out without changing anything. The flag tells open_wiki
// whether it needs the lock before the second phase.
struct Resolved {
  stdfs::path workspace;
  stdfs::path root;
  bool interrupted_swap = false;
};

// Runs on the blocking pool. It merely detects an interrupted swap, since the repair needs a lock
// that is not held yet.
std::expected<Resolved, std::string> resolve_store(std::string const& workspace_path) {
  auto workspace = resolve_workspace(workspace_path);
  if (!workspace) return Failure(std::move(workspace).error());
  auto root = store::repowiki_root(*workspace);
  if (!root) return Failure(std::move(root).error());
  auto const interrupted = store::has_interrupted_swap(*root);
  return Resolved{std::move(*workspace), std::move(*root), interrupted};
}

// The manifest's locale folder, the interrupted swap undone first (the caller holds the
// workspace lock when `interrupted_swap` is set).
std::expected<OpenedWiki, std::string> finish_opening(Resolved resolved) {
  // Must come before the manifest is read, or the locale could be taken from an unfinished commit.
  if (resolved.interrupted_swap) store::recover_interrupted_swap(resolved.root);
  auto manifest = store::read_manifest(resolved.root);
  // A store without a readable manifest counts as no wiki at all, whatever else lies in its
  // folder.
  if (!manifest) return Failure("wiki not generated");
  return OpenedWiki{std::move(resolved.workspace), std::move(resolved.root), stdfs::path(manifest->locale)};
}

// Opens the workspace's wiki for reading. A swap that a crash interrupted is undone under
// the workspace lock before the manifest is trusted, so a reader never serves the half of a
// commit. `held` says the caller holds that lock already (it is not re-entrant).
boost::asio::awaitable<std::expected<OpenedWiki, std::string>> open_wiki(WikiCoordinator& coordinator,
                                                                         std::string workspace_path, bool held) {
  auto& runtime = coordinator.runtime();
  auto resolving = runtime.spawn_blocking([path = std::move(workspace_path)] { return resolve_store(path); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Failure(std::move(resolved).error());
  // Declared outside the branch so that the lock, if taken, lasts until the second task has
  // finished. It is released when this coroutine ends, so the caller gets the wiki without the
  // lock.
  runtime::KeyedLockGuard guard;
  if (resolved->interrupted_swap && !held) {
    auto locking = coordinator::lock_workspace(coordinator, resolved->workspace);
    guard = co_await std::move(locking);
  }
  // The lock above used `resolved->workspace`, so the value can be moved into the task only now;
  // `mutable` lets the task move it on.
  auto opening = runtime.spawn_blocking([resolved = std::move(*resolved)]() mutable {
    return finish_opening(std::move(resolved));
  });
  co_return co_await std::move(opening);
}

// The coordinator the commands share, or none before the application made it.
std::shared_ptr<WikiCoordinator> find_coordinator(framework::CommandCall const& call) {
  return call.app.try_state<WikiCoordinator>();
}

CommandResult tree_answer(OpenedWiki const& wiki) {
  boost::json::array docs;
  auto const content = wiki.root / wiki.locale / "content";
  // Without a real content folder the answer carries an empty list, not an error.
  if (store::is_folder_below(wiki.root, wiki.locale / "content")) reading::build_doc_tree(content, content, docs);

  boost::json::array modules;
  // A missing or malformed index only leaves the module list empty.
  auto index_text = store::read_below(wiki.root, wiki.locale / "knowledge" / "_index.json");
  // A missing index is replaced by a JSON null, so that it fails the array test below in the same
  // way as an index of the wrong shape.
  auto index = index_text ? json::parse(*index_text) : json::parse("null");
  if (index && index->is_array()) {
    for (auto const& element : index->as_array()) {
      auto const* object = element.if_object();
      if (object == nullptr) continue;
      auto const* id = object->if_contains("id");
      // An unusable entry is skipped on its own and the rest of the index still counts. The id is
      // required because it is how a module is asked for later; a missing title falls back to it.
      if (id == nullptr || !id->is_string() || id->as_string().empty()) continue;
      std::string title(id->as_string());
      if (auto const* found = object->if_contains("title"); found != nullptr && found->is_string())
        title = std::string(found->as_string());
      modules.push_back(tree_node(std::string(id->as_string()), std::move(title), "module", {}));
    }
  }
  boost::json::object answer;
  answer["docs"] = std::move(docs);
  answer["modules"] = std::move(modules);
  return answer;
}

// Expects a path that has passed is_safe_doc_path, which the command checks before it hands the
// work over.
CommandResult doc_answer(OpenedWiki const& wiki, std::string const& path) {
  auto bytes = store::read_below(wiki.root, wiki.locale / "content" / path);
  if (!bytes) return framework::command_error("read doc: " + base::os_error_text(bytes.error()));
  // Has to come before the cut, which relies on valid UTF-8 to find the character borders.
  if (!text::is_valid_utf8(*bytes)) return framework::command_error("read doc: " + std::string(kNotUtf8));
  boost::json::object answer;
  answer["path"] = path;
  // The title is taken from the full text, so the cut below cannot affect it; without a heading
  // the path is shown.
  answer["title"] = reading::doc_title(*bytes, path);
  answer["content"] = reading::truncate_bytes(*bytes, reading::kAnswerLimit);
  answer["dependsModules"] = boost::json::array();
  return answer;
}

CommandResult card_answer(OpenedWiki const& wiki, std::string const& module_id, std::optional<std::string> const& card) {
  auto const module_folder = wiki.root / wiki.locale / "knowledge" / module_id;
  if (!store::is_folder_below(wiki.root, wiki.locale / "knowledge" / module_id))
    return framework::command_error("module not found: " + module_id);
  auto title = reading::read_module_title(module_folder).value_or(module_id);
  std::vector<std::string_view> cards;
  std::string card_name = "all";
  // No card given means all of them, in the order of kCardNames, and the answer then names the
  // card "all".
  if (!card) {
    cards.assign(std::begin(store::kCardNames), std::end(store::kCardNames));
  } else {
    auto const known = std::find(std::begin(store::kCardNames), std::end(store::kCardNames), *card);
    // The name becomes part of a file name below, so nothing but an entry of the fixed list is
    // accepted.
    if (known == std::end(store::kCardNames)) return framework::command_error("invalid card: " + *card);
    cards.push_back(*known);
    card_name = *card;
  }
  std::string content;
  for (auto name : cards) {
    auto bytes = store::read_below(module_folder, std::string(name) + ".md");
    // A card that is missing or not UTF-8 is left out without an error, so the content may be
    // partial or even empty.
    if (!bytes || !text::is_valid_utf8(*bytes)) continue;
    content += *bytes;
    content += '\n';
  }
  boost::json::object answer;
  answer["moduleId"] = module_id;
  answer["card"] = std::move(card_name);
  answer["title"] = std::move(title);
  // The limit applies to the joined text, so when it is exceeded the cards at the end are the ones
  // cut off.
  answer["content"] = reading::truncate_bytes(content, reading::kAnswerLimit);
  return answer;
}

// The read-modify-write of one module's metadata; the caller holds the workspace lock. The
// new text replaces the file by a rename, so a crash leaves the old or the new notes whole.
std::expected<void, std::string> write_user_notes(OpenedWiki const& wiki, std::string const& module_id,
                                                  std::string const& notes) {
  auto const meta_relative = wiki.locale / "knowledge" / module_id / "_module.json";
  auto const meta_path = wiki.root / meta_relative;
  // Read through real folders only, so the write that follows stays inside the wiki.
  auto bytes = store::read_below(wiki.root, meta_relative);
  if (!bytes) return Failure("read module meta: " + base::os_error_text(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return Failure("read module meta: " + std::string(kNotUtf8));
  auto document = json::parse(*bytes);
  if (!document) return Failure("parse module meta: " + document.error().render(json::Rendering::with_position));
  // A file that holds just null is treated as empty metadata and gets a new object. Any other
  // value that is not an object is refused, so that it is not overwritten.
  if (document->is_null()) document->emplace_object();
  if (!document->is_object()) return Failure("module meta is not an object");
  // Replaces this one key; the other members of the object are written back with it.
  document->as_object()["userNotes"] = notes;
  auto const text = json::serialize(*document, json::Layout::pretty);
  // The file keeps its permissions, as a write in place would.
  auto options = fs::options_keeping_mode(meta_path);
  // The rename is recorded in the folder, so the folder has to reach the disk along with the file
  // for the new notes to survive a power loss.
  options.durability = fs::Durability::file_and_folder;
  auto written = fs::write_file_atomically(meta_path, text, options);
  if (!written) return Failure("write module meta: " + base::os_error_text(written.error().error));
  return {};
}

}  // namespace

boost::asio::awaitable<CommandResult> cmd_wiki_tree(framework::CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto coordinator = find_coordinator(call);
  if (!coordinator) co_return framework::command_error("wiki coordinator not ready");
  auto opening = open_wiki(*coordinator, std::move(*workspace), false);
  auto wiki = co_await std::move(opening);
  if (!wiki) co_return framework::command_error(wiki.error());
  // The task owns the opened wiki, so it does not depend on this coroutine's locals.
  auto listing = coordinator->runtime().spawn_blocking([wiki = std::move(*wiki)] { return tree_answer(wiki); });
  co_return co_await std::move(listing);
}

boost::asio::awaitable<CommandResult> cmd_wiki_read_doc(framework::CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) co_return framework::command_error(path.error());
  auto coordinator = find_coordinator(call);
  if (!coordinator) co_return framework::command_error("wiki coordinator not ready");
  auto opening = open_wiki(*coordinator, std::move(*workspace), false);
  auto wiki = co_await std::move(opening);
  if (!wiki) co_return framework::command_error(wiki.error());
  // Tested after the opening, so a workspace without a wiki is reported as such even when the path
  // is bad as well.
  if (!store::is_safe_doc_path(*path)) co_return framework::command_error("invalid doc path");
  auto reading = coordinator->runtime().spawn_blocking(
      [wiki = std::move(*wiki), path = std::move(*path)] { return doc_answer(wiki, path); });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<CommandResult> cmd_wiki_read_card(framework::CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto module_id = args.required<std::string>("moduleId");
  if (!module_id) co_return framework::command_error(module_id.error());
  // An argument that cannot be read is an error; an absent one stays empty and card_answer then
  // joins all the cards.
  auto card = args.optional<std::string>("card");
  if (!card) co_return framework::command_error(card.error());
  auto coordinator = find_coordinator(call);
  if (!coordinator) co_return framework::command_error("wiki coordinator not ready");
  auto opening = open_wiki(*coordinator, std::move(*workspace), false);
  auto wiki = co_await std::move(opening);
  if (!wiki) co_return framework::command_error(wiki.error());
  // The id becomes a folder name in card_answer, so it must pass this test before the task is
  // started.
  if (!store::is_valid_module_id(*module_id)) co_return framework::command_error("invalid module id");
  auto reading = coordinator->runtime().spawn_blocking(
      [wiki = std::move(*wiki), module_id = std::move(*module_id), card = std::move(*card)] {
        return card_answer(wiki, module_id, card);
      });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<CommandResult> cmd_wiki_set_user_notes(framework::CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto module_id = args.required<std::string>("moduleId");
  if (!module_id) co_return framework::command_error(module_id.error());
  auto notes = args.required<std::string>("notes");
  if (!notes) co_return framework::command_error(notes.error());
  auto coordinator = find_coordinator(call);
  if (!coordinator) co_return framework::command_error("wiki coordinator not ready");
  auto& runtime = coordinator->runtime();

  // The opening first, unlocked (it takes the lock itself for an interrupted swap), so the
  // refusals come in their order; then the write under the lock the commit holds, on the
  // locale the manifest names once the lock is ours.
  auto opening = open_wiki(*coordinator, *workspace, false);
  auto wiki = co_await std::move(opening);
  if (!wiki) co_return framework::command_error(wiki.error());
  if (!store::is_valid_module_id(*module_id)) co_return framework::command_error("invalid module id");
  // The size is counted in bytes, so text with accents or other multi-byte characters reaches the
  // limit with fewer letters.
  if (notes->size() > reading::kNotesLimit) co_return framework::command_error("notes too long (max 8KB)");

  // The key is the canonical path from the first opening, so different spellings of one workspace
  // share one lock.
  auto locking = coordinator::lock_workspace(*coordinator, wiki->workspace);
  // The guard lives to the end of this coroutine and so covers both the second opening and the
  // write.
  auto guard = co_await std::move(locking);
  // `held` is true: the lock is ours, and asking for it again would wait for ourselves. An
  // interrupted swap found now is undone under it.
  auto reopening = open_wiki(*coordinator, std::move(*workspace), true);
  auto locked = co_await std::move(reopening);
  if (!locked) co_return framework::command_error(locked.error());
  // Works on the wiki from the second opening; the first one may name a locale that a commit has
  // replaced while this command waited for the lock.
  auto writing = runtime.spawn_blocking(
      [wiki = std::move(*locked), module_id = std::move(*module_id), notes = std::move(*notes)] {
        return write_user_notes(wiki, module_id, notes);
      });
  auto written = co_await std::move(writing);
  if (!written) co_return framework::command_error(written.error());
  // Success carries no data; the answer is a plain JSON null.
  co_return boost::json::value(nullptr);
}

}  // namespace quillop::wiki
