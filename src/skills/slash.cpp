#include "skills/slash.hpp"

#include "base/os_error.hpp"
#include "fs/folder_listing.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "skills/skill_sync.hpp"
#include "skills/skills_config.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace quillop::skills::slash {

namespace {

struct BuiltinCommand {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<BuiltinCommand, 8> kBuiltinSlashCommands = {{
    {"compact", "压缩对话历史，释放上下文空间"},
    {"context", "显示或管理当前上下文"},
    {"cost", "查看 token 使用量和费用"},
    {"init", "初始化项目配置 (.CLAUDE.md)"},
    {"pr-comments", "生成 Pull Request 评论"},
    {"release-notes", "根据最近提交生成发布说明"},
    {"review", "对代码进行审查"},
    {"security-review", "进行安全相关的代码审查"},
}};

// ---- Front matter ----------------------------------------------------------------------

// The front matter block of `text`: its YAML text and where the body after its closing line
// begins (an offset into `text`). `skip_first_line` lets the body rule pass over a closing
// line directly after the opening one, as the YAML reading does not.
struct Block {
  std::string_view yaml;
  std::size_t body_start = 0;
};

std::optional<Block> find_block(std::string_view text, bool skip_first_line) {
  std::string_view const trimmed = text::trim_start(text);
  std::size_t position;
  if (trimmed.starts_with("---\n"))
    position = 4;
  else if (trimmed.starts_with("---\r\n"))
    position = 5;
  else
    return std::nullopt;
  std::size_t const yaml_start = position;
  bool first = true;
  while (position < trimmed.size()) {
    std::size_t const line_end = trimmed.find('\n', position);
    std::size_t const next = line_end == std::string_view::npos ? trimmed.size() : line_end + 1;
    std::string_view line = trimmed.substr(position, next - position);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line == "---" && !(skip_first_line && first)) {
      std::size_t const offset = static_cast<std::size_t>(trimmed.data() - text.data());
      return Block{trimmed.substr(yaml_start, position - yaml_start), offset + next};
    }
    first = false;
    position = next;
  }
  return std::nullopt;
}

// An upper bound of how deep the YAML reader would recurse over `yaml`: the deepest flow
// nesting ("[" and "{", wherever they stand) plus the longest run of indentation and block
// indicators ("- ", "? ", ": ") that opens a line. Each block level needs at least one more
// such character, so the bound holds whatever the scalars contain.
std::size_t nesting_bound(std::string_view yaml) {
  std::size_t flow = 0;
  std::size_t deepest_flow = 0;
  for (char const c : yaml) {
    if (c == '[' || c == '{') deepest_flow = std::max(deepest_flow, ++flow);
    if ((c == ']' || c == '}') && flow > 0) --flow;
  }
  std::size_t deepest_block = 0;
  std::size_t position = 0;
  while (position < yaml.size()) {
    std::size_t run = 0;
    while (position < yaml.size()) {
      char const c = yaml[position];
      bool const indicator = (c == '-' || c == '?' || c == ':') &&
                             (position + 1 == yaml.size() || yaml[position + 1] == ' ' ||
                              yaml[position + 1] == '\t' || yaml[position + 1] == '\n' || yaml[position + 1] == '\r');
      if (c != ' ' && c != '\t' && !indicator) break;
      ++run;
      ++position;
    }
    deepest_block = std::max(deepest_block, run);
    std::size_t const line_end = yaml.find('\n', position);
    position = line_end == std::string_view::npos ? yaml.size() : line_end + 1;
  }
  return deepest_flow + deepest_block;
}

bool all_of_class(std::string_view text, std::string_view digits) {
  return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

constexpr std::string_view kDecimal = "0123456789";

// The YAML 1.2 core schema's integer and float forms.
bool is_core_number(std::string_view text) {
  if (text.starts_with("0o")) return all_of_class(text.substr(2), "01234567");
  if (text.starts_with("0x")) return all_of_class(text.substr(2), "0123456789abcdefABCDEF");
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // [0-9]+ ( "." [0-9]* )?  or  "." [0-9]+ , then an optional exponent.
  std::size_t const mantissa_end = std::min(rest.find_first_of("eE"), rest.size());
  std::string_view const mantissa = rest.substr(0, mantissa_end);
  std::size_t const dot = mantissa.find('.');
  if (dot == std::string_view::npos) {
    if (!all_of_class(mantissa, kDecimal)) return false;
  } else {
    std::string_view const whole = mantissa.substr(0, dot);
    std::string_view const fraction = mantissa.substr(dot + 1);
    if (!whole.empty() && !all_of_class(whole, kDecimal)) return false;
    if (!fraction.empty() && !all_of_class(fraction, kDecimal)) return false;
    if (whole.empty() && fraction.empty()) return false;
  }
  if (mantissa_end == rest.size()) return true;
  std::string_view exponent = rest.substr(mantissa_end + 1);
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
  return all_of_class(exponent, kDecimal);
}

bool resolves_to_non_string(std::string_view plain) {
  static constexpr std::array<std::string_view, 11> kWords = {"",     "~",     "null", "Null",  "NULL", "true",
                                                              "True", "TRUE", "false", "False", "FALSE"};
  return std::ranges::find(kWords, plain) != kWords.end() || is_core_number(plain);
}

constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

// A scalar as the YAML reader reports it: yaml-cpp tags a quoted or block scalar "!" and an
// untagged plain one "?".
struct Scalar {
  std::string tag;
  std::string value;
};

std::optional<std::string> yaml_string(Scalar const& scalar) {
  // A plain scalar, or one under another tag, is judged by what the core schema makes of
  // its text.
  if (scalar.tag == "!" || scalar.tag == kStringTag || scalar.tag == "!!str") return scalar.value;
  if (resolves_to_non_string(scalar.value)) return std::nullopt;
  return scalar.value;
}

// The key text that stands for a null key; no scalar key reads as it.
constexpr std::string_view kNullKey{"\0null", 5};

enum class Null { no, yes };

// Collects the scalar members of a document's top-level mapping from the reader's events, so
// that no node tree is built and the tag of each scalar is seen as written.
class TopLevelMapping final : public YAML::EventHandler {
 public:
  bool is_mapping() const { return root_is_mapping_; }
  bool has_repeated_key() const { return repeated_key_; }
  // The value of `key` when it is a scalar; nothing for any other value or no such key.
  std::optional<Scalar> const* scalar_member(std::string const& key) const {
    auto const found = members_.find(key);
    return found == members_.end() ? nullptr : &found->second;
  }

  void OnDocumentStart(YAML::Mark const&) override {}
  void OnDocumentEnd() override {}
  void OnNull(YAML::Mark const&, YAML::anchor_t anchor) override {
    remember(anchor, std::nullopt);
    node(std::nullopt, Null::yes);
  }
  void OnAlias(YAML::Mark const&, YAML::anchor_t anchor) override {
    auto const found = anchors_.find(anchor);
    node(found == anchors_.end() ? std::nullopt : found->second);
  }
  void OnScalar(YAML::Mark const&, std::string const& tag, YAML::anchor_t anchor, std::string const& value) override {
    Scalar scalar{tag, value};
    remember(anchor, scalar);
    node(std::move(scalar));
  }
  void OnSequenceStart(YAML::Mark const&, std::string const&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    remember(anchor, std::nullopt);
    open(false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(YAML::Mark const&, std::string const&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    remember(anchor, std::nullopt);
    open(true);
  }
  void OnMapEnd() override { close(); }

 private:
  void remember(YAML::anchor_t anchor, std::optional<Scalar> scalar) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = std::move(scalar);
  }

  // A whole node at the current depth: a key or a value when it stands in the root mapping.
  void node(std::optional<Scalar> scalar, Null null = Null::no) {
    if (depth_ == 0) return;  // a root that is no mapping
    if (depth_ == 1 && root_is_mapping_) member_node(std::move(scalar), null);
  }

  void member_node(std::optional<Scalar> scalar, Null null = Null::no) {
    if (expecting_key_) {
      // Null keys ("null", "~", nothing) are one key however they are written.
      if (null == Null::yes)
        key_ = std::string(kNullKey);
      else
        key_ = scalar ? std::optional<std::string>(scalar->value) : std::nullopt;
      if (key_ && !keys_.insert(*key_).second) repeated_key_ = true;
    } else if (key_) {
      members_[*key_] = std::move(scalar);
    }
    expecting_key_ = !expecting_key_;
  }

  void open(bool mapping) {
    if (depth_ == 0) root_is_mapping_ = mapping;
    ++depth_;
  }

  void close() {
    --depth_;
    // A collection that ends back in the root mapping was one key or value there.
    if (depth_ == 1 && root_is_mapping_) member_node(std::nullopt);
  }

  int depth_ = 0;
  bool root_is_mapping_ = false;
  bool expecting_key_ = true;
  bool repeated_key_ = false;
  std::optional<std::string> key_;
  std::set<std::string> keys_;
  std::map<std::string, std::optional<Scalar>> members_;
  std::map<YAML::anchor_t, std::optional<Scalar>> anchors_;
};

ParsedFrontmatter read_yaml_mapping(std::string_view yaml) {
  std::istringstream input{std::string(yaml)};
  YAML::Parser parser(input);
  TopLevelMapping mapping;
  if (!parser.HandleNextDocument(mapping)) return {};
  // One document only. yaml-cpp 0.7 answers some malformed streams (a leading ",") with an
  // endless run of empty documents, so the reader is asked for at most one more.
  TopLevelMapping second;
  if (parser.HandleNextDocument(second)) return {};
  // A mapping's keys are unique in YAML; a reader that kept one of two would be guessing.
  if (!mapping.is_mapping() || mapping.has_repeated_key()) return {};
  ParsedFrontmatter parsed;
  auto const member = [&](std::string const& key) -> std::optional<std::string> {
    auto const* value = mapping.scalar_member(key);
    if (value == nullptr || !*value) return std::nullopt;
    return yaml_string(**value);
  };
  parsed.name = member("name");
  parsed.description = member("description");
  return parsed;
}

// The front matter most files have, read without the YAML reader: top-level "key: value"
// lines (comments and blank lines between them), each value empty, a plain scalar of
// ordinary characters, or a quoted one without escapes. Nothing when the text holds
// anything else, which the reader then reads; for what it accepts the answers are the
// reader's (the fuzz target compares the two).
constexpr std::string_view kPlainStartIndicators = "-?:,[]{}#&*!|>'\"%@`";

bool is_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Characters whose reading differs between YAML versions or readers: controls, C1 controls
// (NEL breaks lines in YAML 1.1), the Unicode line separators and the byte-order mark.
bool has_unusual_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9") ||
        text.substr(i).starts_with("\xEF\xBB\xBF"))
      return true;
  }
  return false;
}

// The scalar of one simple value, or nothing when the value is not that simple.
std::optional<std::optional<Scalar>> simple_value(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::optional<Scalar>();  // null
  char const first = value.front();
  if (first == '"' || first == '\'') {
    if (value.size() < 2 || value.back() != first) return std::nullopt;
    std::string_view const inner = value.substr(1, value.size() - 2);
    if (inner.find(first) != std::string_view::npos || (first == '"' && inner.find('\\') != std::string_view::npos))
      return std::nullopt;
    return std::optional<Scalar>(Scalar{"!", std::string(inner)});
  }
  if (kPlainStartIndicators.find(first) != std::string_view::npos) return std::nullopt;
  if (value.find_first_of(":#[]{}") != std::string_view::npos) return std::nullopt;
  return std::optional<Scalar>(Scalar{"?", std::string(value)});
}

std::optional<ParsedFrontmatter> read_simple_mapping(std::string_view yaml) {
  if (!text::is_valid_utf8(yaml)) return std::nullopt;
  std::set<std::string_view> keys;
  ParsedFrontmatter parsed;
  bool repeated = false;
  while (!yaml.empty()) {
    std::size_t const line_end = yaml.find('\n');
    std::string_view line = yaml.substr(0, line_end);
    yaml = line_end == std::string_view::npos ? std::string_view() : yaml.substr(line_end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (has_unusual_character(line)) return std::nullopt;
    if (line.empty() || line.front() == '#') continue;
    std::size_t key_end = 0;
    while (key_end < line.size() && is_key_character(line[key_end])) ++key_end;
    if (key_end == 0 || key_end == line.size() || line[key_end] != ':') return std::nullopt;
    std::string_view const key = line.substr(0, key_end);
    std::string_view const rest = line.substr(key_end + 1);
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    auto value = simple_value(rest);
    if (!value) return std::nullopt;
    bool const null_key = key == "null" || key == "Null" || key == "NULL";
    if (!keys.insert(null_key ? kNullKey : key).second) repeated = true;
    if (key == "name")
      parsed.name = *value ? yaml_string(**value) : std::nullopt;
    else if (key == "description")
      parsed.description = *value ? yaml_string(**value) : std::nullopt;
  }
  if (keys.empty()) return std::nullopt;
  if (repeated) return ParsedFrontmatter{};
  return parsed;
}

// ---- Files -----------------------------------------------------------------------------

// Reads the whole of an open regular file whose size was `size`: one read normally does,
// asking a byte more than that so that a file that grew is noticed and read on to its end.
std::optional<std::string> read_open_file(int file, std::size_t size) {
  std::string bytes(size + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t const count = ::read(file, bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
    if (filled == size) break;
  }
  bytes.resize(filled);
  return bytes;
}

// What identifies one version of a file within a listing: a user's entry is normally seen
// twice, through the workspace's link and directly, and is read and parsed once.
struct FileKey {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_seconds;
  long modified_nanoseconds;
  auto operator<=>(FileKey const&) const = default;
};

FileKey key_of(struct stat const& status) {
  return {status.st_dev, status.st_ino, status.st_size, static_cast<std::int64_t>(status.st_mtim.tv_sec),
          status.st_mtim.tv_nsec};
}

// A file's front matter and, for a skill without a front matter name, its heading.
struct ParsedFile {
  ParsedFrontmatter front;
  std::optional<std::string> heading;
};

ParsedFile parse_file(std::string_view content) {
  ParsedFile parsed{parse_yaml_block(content), std::nullopt};
  if (!parsed.front.name) parsed.heading = first_heading(content);
  return parsed;
}

// The parsed files of one listing; nothing outlives the call.
using ParseCache = std::map<FileKey, ParsedFile>;

// Whether a file is probably parsed already: a user's entry is met first through the
// workspace's link, then directly.
enum class Expect { new_file, parsed_file };

// The parsed UTF-8 text of the regular file `name` below the open folder `folder` (links
// followed), from `cache` when the same file was parsed before. For a file that is probably
// parsed, one stat answers from the cache; otherwise it is opened at once. The file is
// opened without blocking and checked by its handle, so a named pipe or a device in a listed
// folder is skipped rather than read forever.
std::optional<ParsedFile> parse_file_at(int folder, std::string const& name, Expect expect, ParseCache& cache) {
  struct stat status {};
  if (expect == Expect::parsed_file && ::fstatat(folder, name.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode)) {
    if (auto const found = cache.find(key_of(status)); found != cache.end()) return found->second;
  }
  fs::UniqueFd const file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (auto const found = cache.find(key_of(status)); found != cache.end()) return found->second;
  auto const content = read_open_file(file.get(), static_cast<std::size_t>(status.st_size));
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return cache.insert_or_assign(key_of(status), parse_file(*content)).first->second;
}

// The UTF-8 text of the regular file at `path` (links followed), opened as above.
std::optional<std::string> read_text(std::filesystem::path const& path) {
  fs::UniqueFd const file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto content = read_open_file(file.get(), static_cast<std::size_t>(status.st_size));
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return content;
}

// An open folder and its raw names in listing order; no names when it cannot be listed.
struct Listing {
  fs::UniqueFd folder;
  std::vector<std::string> names;
};

Listing list_folder(std::filesystem::path const& path) {
  Listing listing;
  listing.folder = fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.folder) return listing;
  auto entries = fs::FolderListing::open(listing.folder.get(), ".");
  if (!entries) return listing;
  while (auto entry = entries->next()) listing.names.emplace_back(entry->name);
  return listing;
}

bool contains(std::vector<std::string> const& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::string path_text(std::filesystem::path const& path) { return text::decode_utf8_lossy(path.native()); }

std::vector<std::string> string_elements(boost::json::object const& member, std::string_view key) {
  std::vector<std::string> names;
  auto const* list = member.if_contains(key);
  if (list == nullptr || !list->is_array()) return names;
  for (auto const& element : list->get_array())
    if (element.is_string()) names.emplace_back(element.get_string());
  return names;
}

std::optional<std::filesystem::path> resolved_path(std::filesystem::path const& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

bool is_folder(std::filesystem::path const& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::string_view source_text(Source source) {
  switch (source) {
    case Source::custom:
      return "custom";
    case Source::skill:
      return "skill";
    case Source::builtin:
      return "builtin";
  }
  return "custom";
}

}  // namespace

ParsedFrontmatter parse_yaml_block(std::string_view text) {
  auto const block = find_block(text, false);
  if (!block) return {};
  if (nesting_bound(block->yaml) > kMaxFrontmatterNesting) return {};
  if (auto simple = read_simple_mapping(block->yaml)) return *simple;
  return parse_yaml_block_with_reader(text);
}

ParsedFrontmatter parse_yaml_block_with_reader(std::string_view text) {
  auto const block = find_block(text, false);
  if (!block) return {};
  if (nesting_bound(block->yaml) > kMaxFrontmatterNesting) return {};
  try {
    return read_yaml_mapping(block->yaml);
  } catch (...) {
    // yaml-cpp reports malformed text, and its own depth limit, by throwing.
    return {};
  }
}

std::optional<std::string> first_heading(std::string_view text) {
  auto const block = find_block(text, true);
  std::string_view body = block ? text.substr(block->body_start) : text;
  while (!body.empty()) {
    std::size_t const line_end = body.find('\n');
    std::string_view line = body.substr(0, line_end);
    body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
    if (line_end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view const start = text::trim_start(line);
    if (start.starts_with("# ")) return std::string(text::trim(start.substr(2)));
  }
  return std::nullopt;
}

namespace {

// The workspace is scanned first, so the user's own folders hold the files met again.
Expect expectation(Scope scope) { return scope == Scope::user ? Expect::parsed_file : Expect::new_file; }

void scan_commands_in(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& hidden,
                      std::vector<SlashCommand>& list, ParseCache& cache) {
  auto const listing = list_folder(folder);
  for (auto const& raw : listing.names) {
    std::string const name = text::decode_utf8_lossy(raw);
    if (name.size() <= 2 || !name.ends_with(".md")) continue;
    auto parsed = parse_file_at(listing.folder.get(), raw, expectation(scope), cache);
    if (!parsed) continue;
    std::string_view stem = name;
    while (stem.ends_with(".md")) stem.remove_suffix(3);
    std::string command_name = parsed->front.name ? std::move(*parsed->front.name) : std::string(stem);
    if (contains(hidden, command_name)) continue;
    list.push_back({.name = std::move(command_name),
                    .description = parsed->front.description.value_or(""),
                    .source = Source::custom,
                    .scope = scope,
                    .path = path_text(folder / raw),
                    .folder_name = std::nullopt,
                    .file_name = std::string(stem)});
  }
}

void scan_skills_in(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& disabled,
                    std::vector<std::string> const& hidden, std::vector<SlashCommand>& list, ParseCache& cache) {
  auto const listing = list_folder(folder);
  for (auto const& raw : listing.names) {
    std::string const folder_name = text::decode_utf8_lossy(raw);
    if (scope == Scope::user && contains(disabled, folder_name)) continue;
    // Reaching `SKILL.md` below the entry is what makes the entry a folder (links followed).
    auto parsed = parse_file_at(listing.folder.get(), raw + "/SKILL.md", expectation(scope), cache);
    if (!parsed) continue;
    std::string name;
    if (parsed->front.name)
      name = std::move(*parsed->front.name);
    else if (parsed->heading)
      name = std::move(*parsed->heading);
    else
      name = folder_name;
    if (contains(hidden, name) || contains(hidden, folder_name)) continue;
    list.push_back({.name = std::move(name),
                    .description = parsed->front.description.value_or(""),
                    .source = Source::skill,
                    .scope = scope,
                    .path = path_text(folder / raw / "SKILL.md"),
                    .folder_name = folder_name,
                    .file_name = std::nullopt});
  }
}

}  // namespace

void scan_commands_dir(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& hidden,
                       std::vector<SlashCommand>& list) {
  ParseCache cache;
  scan_commands_in(folder, scope, hidden, list, cache);
}

void scan_skills_dir(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& disabled,
                     std::vector<std::string> const& hidden, std::vector<SlashCommand>& list) {
  ParseCache cache;
  scan_skills_in(folder, scope, disabled, hidden, list, cache);
}

CapabilityProjectionEntry read_capability_projection(std::filesystem::path const& data_folder,
                                                     std::string_view workspace) {
  if (workspace.empty()) return {};
  auto const content = read_text(data_folder / ".capability-projection.json");
  if (!content) return {};
  auto const value = json::parse(*content);
  if (!value || !value->is_object()) return {};
  auto const& root = value->get_object();
  auto const* version = root.if_contains("version");
  if (version == nullptr || !((version->is_int64() && version->get_int64() == 1) ||
                              (version->is_uint64() && version->get_uint64() == 1)))
    return {};
  auto const* workspaces = root.if_contains("workspaces");
  if (workspaces == nullptr || !workspaces->is_object()) return {};

  std::vector<std::string_view> names;
  for (auto const& member : workspaces->get_object()) names.push_back(member.key());
  std::ranges::sort(names);
  auto const wanted = resolved_path(std::filesystem::path(workspace));
  for (auto const name : names) {
    bool matches = name == workspace;
    if (!matches && wanted) {
      auto const candidate = resolved_path(std::filesystem::path(name));
      matches = candidate && *candidate == *wanted;
    }
    if (!matches) continue;
    auto const& member = workspaces->get_object().at(name);
    if (!member.is_object()) return {};
    return {.disabled_skill_names = string_elements(member.get_object(), "disabledSkillNames"),
            .disabled_command_names = string_elements(member.get_object(), "disabledCommandNames")};
  }
  return {};
}

std::vector<std::string> disabled_skill_names_for_slash(std::filesystem::path const& data_folder) {
  auto names = skills_config::read_disabled_list(data_folder);
  if (!skills_config::read_cli_tool_registry_enabled(data_folder) && !contains(names, "tool-creator"))
    names.emplace_back("tool-creator");
  return names;
}

std::expected<SlashCommandsResponse, std::string> list_slash_commands(std::string_view workspace) {
  std::string validated;
  if (!workspace.empty()) {
    auto checked = workspace_files::path_safety::validate_external_read_path(workspace);
    if (!checked) return std::unexpected(std::move(checked).error());
    validated = std::move(*checked);
  }
  std::filesystem::path const workspace_path(validated);
  bool const present = !validated.empty() && is_folder(workspace_path);
  if (present) {
    if (auto synced = skill_sync::sync_workspace_skills(workspace_path); !synced)
      log::unified_log(log::LogLevel::warn,
                       fmt::format("[slash] skill sync failed for {}: {}", validated, synced.error()));
  }
  auto const home = identity::home_folder();
  if (!home) return std::unexpected(std::string("home dir unavailable"));
  auto const data_folder = identity::data_folder_in(*home);

  auto const disabled = disabled_skill_names_for_slash(data_folder);
  auto const projection = read_capability_projection(data_folder, workspace);

  SlashCommandsResponse response;
  auto& list = response.commands;
  ParseCache cache;
  if (present)
    scan_commands_in(workspace_path / ".claude" / "commands", Scope::project, projection.disabled_command_names, list,
                     cache);
  scan_commands_in(data_folder / "commands", Scope::user, projection.disabled_command_names, list, cache);
  if (present)
    scan_skills_in(workspace_path / ".claude" / "skills", Scope::project, disabled, projection.disabled_skill_names,
                   list, cache);
  scan_skills_in(data_folder / "skills", Scope::user, disabled, projection.disabled_skill_names, list, cache);
  for (auto const& builtin : kBuiltinSlashCommands)
    list.push_back({.name = std::string(builtin.name),
                    .description = std::string(builtin.description),
                    .source = Source::builtin,
                    .scope = std::nullopt,
                    .path = std::nullopt,
                    .folder_name = std::nullopt,
                    .file_name = std::nullopt});

  for (auto const& entry : list)
    if (entry.source == Source::skill && entry.scope == Scope::user && entry.folder_name)
      response.global_skill_folder_names.push_back(*entry.folder_name);

  std::unordered_set<std::string> seen;
  std::erase_if(list, [&](SlashCommand const& entry) { return !seen.insert(entry.name).second; });
  return response;
}

boost::json::value to_json(SlashCommandsResponse const& response) {
  boost::json::array commands;
  commands.reserve(response.commands.size());
  for (auto const& entry : response.commands) {
    boost::json::object out;
    out["name"] = entry.name;
    out["description"] = entry.description;
    out["source"] = source_text(entry.source);
    if (entry.scope) out["scope"] = *entry.scope == Scope::project ? "project" : "user";
    if (entry.path) out["path"] = *entry.path;
    if (entry.folder_name) out["folderName"] = *entry.folder_name;
    if (entry.file_name) out["fileName"] = *entry.file_name;
    commands.emplace_back(std::move(out));
  }
  boost::json::array folder_names;
  for (auto const& name : response.global_skill_folder_names) folder_names.emplace_back(name);
  boost::json::object answer;
  answer["success"] = true;
  answer["commands"] = std::move(commands);
  answer["globalSkillFolderNames"] = std::move(folder_names);
  return answer;
}

}  // namespace quillop::skills::slash
