/*
 * Turns a task id into its folder and document paths, and reads one document back as text. An id
 * passes validate_safe_id before task_docs_dir joins it to a path, and build_task_docs gets its
 * folder only through task_docs_dir. read_task_doc checks neither of its arguments' names, so a
 * caller has to bring a folder and a file name that were already checked. Refusals come back as
 * text.
 */
#include "task_store/task_docs.hpp"

#include <array>
#include <system_error>

#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "text/case_mapping.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"

namespace quillop::task_store {

namespace {

constexpr std::size_t kMaxSafeIdBytes = 128;

bool is_safe_id_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_';
}

// Expects upper-case input. The length test comes first and keeps upper[3] in range: "COM1"
// matches, while "COM0" and "COM10" do not.
bool is_reserved_device_name(std::string_view upper) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : plain)
    if (upper == name) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// A path inside `base` by components: no ".." or root steps out of it.
bool lies_within(std::filesystem::path const& path, std::filesystem::path const& base) {
  // Compares the text of the paths only and resolves no links. With base "/d/tasks", the path
  // "/d/tasks/../x" normalises to "/d/x", whose relative form "../x" begins with ".." and is
  // refused.
  auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || relative.is_absolute()) return false;
  return *relative.begin() != "..";
}

}  // namespace

std::expected<void, std::string> validate_safe_id(std::string_view value, std::string_view field) {
  if (value.empty() || value.size() > kMaxSafeIdBytes)
    return std::unexpected(std::string(field) + " is empty or too long");
  // The character loop would refuse a dot as well; testing it here gives ids such as ".." a
  // message of their own.
  if (value.front() == '.') return std::unexpected(std::string(field) + " may not start with '.'");
  // Steps by decoded character, not by byte, so the message can quote the whole offending
  // character.
  for (std::string_view rest = value; !rest.empty();) {
    auto const decoded = text::decode_first_char(rest);
    if (!is_safe_id_char(decoded.code_point) || !decoded.valid)
      return std::unexpected(std::string(field) + " contains invalid character " +
                             text::quote_char_debug(decoded.code_point));
    rest.remove_prefix(decoded.length);
  }
  // Only ASCII is left at this point, so ASCII mapping covers every letter: "con" becomes "CON"
  // and is refused.
  auto const upper = text::to_ascii_upper(value);
  if (is_reserved_device_name(upper))
    return std::unexpected(std::string(field) + " matches a Windows reserved device name (" +
                           upper + ")");
  return {};
}

std::expected<std::filesystem::path, std::string> task_docs_dir(std::string_view task_id) {
  if (auto checked = validate_safe_id(task_id, "taskId"); !checked)
    return std::unexpected(checked.error());
  auto const data_dir = identity::quillop_data_dir();
  if (!data_dir)
    return std::unexpected(std::string("cannot resolve quillop data dir for task docs"));
  auto const base = *data_dir / "tasks";
  auto folder = base / std::string(task_id);
  // A second barrier: a checked id holds neither a dot nor a slash, so this matters if the id rule
  // is ever loosened.
  if (!lies_within(folder, base))
    return std::unexpected("task_docs_dir escaped base: " + folder.string() +
                           " (base=" + base.string() + ")");
  return folder;
}

std::expected<task_center::TaskDocs, std::string> build_task_docs(std::string_view task_id) {
  auto folder = task_docs_dir(task_id);
  if (!folder) return std::unexpected(folder.error());
  // Bytes that are not UTF-8 are altered in this text, so disk lookups must use the path itself.
  auto const shown = [](std::filesystem::path const& path) {
    return text::decode_utf8_lossy(path.native());
  };
  // A lookup that fails for another reason, such as a lack of permission, also reads as absent.
  auto const present = [&](char const* name) -> std::optional<std::string> {
    std::error_code error;
    auto const path = *folder / name;
    // Follows links: a dangling one counts as absent.
    if (!std::filesystem::exists(std::filesystem::status(path, error)) || error)
      return std::nullopt;
    return shown(path);
  };
  // task_md is filled in without a look at the disk, so it may name a file that does not exist
  // yet.
  return task_center::TaskDocs{.dir = shown(*folder),
                               .task_md = shown(*folder / "task.md"),
                               .verify_md = present("verify.md"),
                               .progress_md = present("progress.md"),
                               .alignment_md = present("alignment.md")};
}

std::expected<std::string, std::string> task_doc_filename(std::string_view short_name) {
  // The result is built from the list entry, so no caller text reaches a file name.
  for (std::string_view name : {"task", "verify", "progress", "alignment"})
    if (short_name == name) return std::string(name) + ".md";
  return std::unexpected("unknown doc name: " + std::string(short_name) +
                         " (expected task|verify|progress|alignment)");
}

std::expected<std::string, std::string> read_task_doc(std::filesystem::path const& folder,
                                                      std::string const& file_name) {
  auto bytes = quillop::fs::read_regular_file(folder / file_name, quillop::fs::LastLink::refuse);
  if (!bytes) {
    // Tested before the general error; a caller therefore cannot tell a missing document from an
    // empty one.
    if (quillop::fs::is_missing_file(bytes.error())) return std::string();
    return std::unexpected("read " + file_name + ": " +
                           quillop::fs::regular_file_error_text(bytes.error()));
  }
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected("read " + file_name + ": the file is not valid UTF-8 text");
  return std::move(*bytes);
}

}  // namespace quillop::task_store
