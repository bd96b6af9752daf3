#include "skills/slash.hpp"

#include "base/os_error.hpp"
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
#include <dirent.h>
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
    node(std::nullopt);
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
  void node(std::optional<Scalar> scalar) {
    if (depth_ == 0) return;  // a root that is no mapping
    if (depth_ == 1 && root_is_mapping_) member_node(std::move(scalar));
  }

  void member_node(std::optional<Scalar> scalar) {
    if (expecting_key_) {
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

// ---- Files -----------------------------------------------------------------------------

// The UTF-8 text of the regular file at `path` (links followed). Opened without blocking and
// checked by its handle, so a named pipe or a device in a listed folder is skipped rather
// than read forever.
std::optional<std::string> read_text(std::filesystem::path const& path) {
  fs::UniqueFd const file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[16384];
  while (true) {
    ssize_t const count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The raw names of `folder` in listing order; nothing when it cannot be listed.
std::vector<std::string> list_names(std::filesystem::path const& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (dirent const* entry = ::readdir(listing)) {
    std::string_view const name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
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

void scan_commands_dir(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& hidden,
                       std::vector<SlashCommand>& list) {
  for (auto const& raw : list_names(folder)) {
    std::string const name = text::decode_utf8_lossy(raw);
    if (name.size() <= 2 || !name.ends_with(".md")) continue;
    auto const path = folder / raw;
    auto const content = read_text(path);
    if (!content) continue;
    auto front = parse_yaml_block(*content);
    std::string_view stem = name;
    while (stem.ends_with(".md")) stem.remove_suffix(3);
    std::string command_name = front.name ? std::move(*front.name) : std::string(stem);
    if (contains(hidden, command_name)) continue;
    list.push_back({.name = std::move(command_name),
                    .description = front.description.value_or(""),
                    .source = Source::custom,
                    .scope = scope,
                    .path = path_text(path),
                    .folder_name = std::nullopt,
                    .file_name = std::string(stem)});
  }
}

void scan_skills_dir(std::filesystem::path const& folder, Scope scope, std::vector<std::string> const& disabled,
                     std::vector<std::string> const& hidden, std::vector<SlashCommand>& list) {
  for (auto const& raw : list_names(folder)) {
    auto const skill_folder = folder / raw;
    if (!is_folder(skill_folder)) continue;
    std::string const folder_name = text::decode_utf8_lossy(raw);
    if (scope == Scope::user && contains(disabled, folder_name)) continue;
    auto const path = skill_folder / "SKILL.md";
    auto const content = read_text(path);
    if (!content) continue;
    auto front = parse_yaml_block(*content);
    std::string name;
    if (front.name)
      name = std::move(*front.name);
    else if (auto heading = first_heading(*content))
      name = std::move(*heading);
    else
      name = folder_name;
    if (contains(hidden, name) || contains(hidden, folder_name)) continue;
    list.push_back({.name = std::move(name),
                    .description = front.description.value_or(""),
                    .source = Source::skill,
                    .scope = scope,
                    .path = path_text(path),
                    .folder_name = folder_name,
                    .file_name = std::nullopt});
  }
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
  if (present)
    scan_commands_dir(workspace_path / ".claude" / "commands", Scope::project, projection.disabled_command_names, list);
  scan_commands_dir(data_folder / "commands", Scope::user, projection.disabled_command_names, list);
  if (present)
    scan_skills_dir(workspace_path / ".claude" / "skills", Scope::project, disabled, projection.disabled_skill_names,
                    list);
  scan_skills_dir(data_folder / "skills", Scope::user, disabled, projection.disabled_skill_names, list);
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
