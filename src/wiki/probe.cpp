// g++ 12 reports its own <regex> compiler as reading an uninitialised std::function once
// optimised (a known false alarm in libstdc++'s NFA builder); the state must be set before the
// header is first read, since the warning points into it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "wiki/probe.hpp"

#include "fs/file_io.hpp"
#include "fs/folder_listing.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

namespace quillop::wiki::probe {

// Built on the first call and shared afterwards. The key strings are part of the stored manifest,
// so they must stay as they are for manifests already on disk to be read back.
json::Record<FileFingerprint> const& json_record(std::type_identity<FileFingerprint>) {
  static auto const record = json::Record<FileFingerprint>("FileFingerprint")
                                 .required("path", &FileFingerprint::path)
                                 .required("size", &FileFingerprint::size)
                                 .required("mtimeMs", &FileFingerprint::mtime_ms)
                                 .optional("hash", &FileFingerprint::hash, json::Skip::never);
  return record;
}

namespace {

// The walk hashes thousands of small files in a row: one digest context and one read buffer
// for the whole walk keep the per-file cost at the system calls and the digest itself.
constexpr std::size_t kReadBufferBytes = 128 * 1024;

// Both OpenSSL objects are owned by the Hasher: the fetched digest carries a reference that has to
// be released, just as the context has to be freed.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestDeleter {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// Reused from file to file, but by one thread at a time, since the context and the buffer are
// shared by successive calls. Each call initialises the context again, so a file given up halfway
// leaves nothing behind for the next.
struct Hasher {
  std::unique_ptr<EVP_MD, DigestDeleter> digest{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context{EVP_MD_CTX_new()};
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[kReadBufferBytes]};

  // The hex digest of everything `fd` gives until its end, or none on a read error.
  std::optional<std::string> hash_fd(int fd) {
    // If OpenSSL could not supply the digest or the context, each file simply gets no hash and the
    // scan goes on with sizes and times.
    if (!digest || !context) return std::nullopt;
    if (EVP_DigestInit_ex(context.get(), digest.get(), nullptr) != 1) return std::nullopt;
    for (;;) {
      ssize_t const got = ::read(fd, buffer.get(), kReadBufferBytes);
      if (got < 0) {
        // A signal that interrupts the read is no failure; the same read is tried again without
        // losing digest state.
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (got == 0) break;
      if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), sum.data(), &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(static_cast<std::size_t>(length) * 2, '0');
    // Each byte gives two digits, the high half first: 0xA7 becomes "a7". SHA-256 yields 32 bytes,
    // hence 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
      hex[2 * i] = kHex[sum[i] >> 4];
      hex[2 * i + 1] = kHex[sum[i] & 0x0f];
    }
    return hex;
  }
};

// Whole milliseconds since 1970: 1,700,000,000 s and 250,000,000 ns give 1,700,000,000,250. Times
// before 1970, and those whose product would not fit in 64 bits, become 0; the "- 1" in the bound
// leaves room for the added fraction.
std::int64_t modification_millis(struct stat const& info) {
  auto const seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  if (seconds < 0) return 0;
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return 0;
  return seconds * 1000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Compared with a folder's own name at any depth, exactly and with case, so "src/build" is skipped
// as well as "build".
constexpr std::array<std::string_view, 16> kSkippedFolders = {
    "node_modules", ".git",     "target",      "dist",   ".next",  ".nuxt",    ".venv",  "venv",
    "__pycache__",  ".idea",    ".vscode",     ".cache", "coverage", "out",    identity::kWorkspaceDataFolderName, "build"};

bool is_skipped_folder(std::string_view name) {
  // The prefix also takes in folders such as ".github". Files are not tested here, so a file whose
  // name begins this way is judged by the ignore rules.
  if (name.starts_with(".git")) return true;
  return std::ranges::find(kSkippedFolders, name) != kSkippedFolders.end();
}

// The type is what the directory listing reported; DT_UNKNOWN means the file system did not say,
// and the walk then has to ask with a stat.
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the folder `dir_fd`, sorted by their names' bytes; false when it cannot be
// listed. `dir_fd` stays the caller's.
bool list_folder(int dir_fd, std::vector<Listed>& out) {
  auto listing = fs::FolderListing::open(dir_fd, ".");
  if (!listing) return false;
  out.clear();
  while (auto entry = listing->next()) out.push_back(Listed{std::string(entry->name), entry->type});
  // The sorted order makes the walk repeatable. Without it, a workspace above the file limit could
  // keep a different subset on each scan, and the diff would report changes that never happened.
  std::ranges::sort(out, [](Listed const& a, Listed const& b) { return a.name < b.name; });
  return true;
}

// Declared ahead of its definition because the walk calls it for each folder it enters.
std::vector<gitignore::Matcher> extend_in(std::vector<gitignore::Matcher> const& parent, std::string const& base,
                                          std::filesystem::path const& folder);

// Gives the text form used for rule matching and in fingerprints. Opening files goes by the raw
// bytes instead, since the lossy text of a name that is not UTF-8 no longer names it on disk.
std::string relative_text(std::string const& raw_relative) {
  std::string text = text::decode_utf8_lossy(raw_relative);
  std::ranges::replace(text, '\\', '/');
  return text;
}

// A depth-first walk that appends to a list owned by the caller and borrows the Hasher, so both
// must outlive it.
struct Walk {
  std::vector<FileFingerprint>& result;
  Hasher& hasher;

  // `raw_folder` is the folder's path below the root in raw bytes ("" for the root).
  void collect(int dir_fd, std::string const& raw_folder, std::vector<gitignore::Matcher> const& matchers,
               std::filesystem::path const& root) {
    if (result.size() >= kMaxFingerprints) return;
    std::vector<Listed> entries;
    if (!list_folder(dir_fd, entries)) return;
    for (auto const& entry : entries) {
      // Checked again for each entry because the recursion below may have filled the list since
      // the last one.
      if (result.size() >= kMaxFingerprints) return;
      std::string const raw_relative = raw_folder.empty() ? entry.name : raw_folder + "/" + entry.name;
      unsigned char type = entry.type;
      struct stat info {};
      bool have_info = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_info = true;
        // Whatever is neither folder, file nor link is lumped together as DT_FIFO, which no branch
        // below handles, so it is passed over.
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        // The fixed list comes before the ignore rules, so a "!" rule cannot bring one of these
        // folders back.
        if (is_skipped_folder(entry.name)) continue;
        std::string const relative = relative_text(raw_relative);
        // An ignored folder is not entered, so a "!" rule for a file inside it has no effect, as
        // in git.
        if (gitignore::is_ignored(matchers, relative, true)) continue;
        // Opened relative to the parent's descriptor and without following a link, so a folder
        // replaced by a link after the listing is not entered.
        fs::UniqueFd child_fd(::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child_fd) continue;
        // Each child gets its own extended copy, so the rules of one folder do not leak into its
        // siblings.
        auto const child = extend_in(matchers, relative, root / raw_relative);
        collect(child_fd.get(), raw_relative, child, root);
      } else if (type == DT_REG) {
        // Ignore files are left out of the fingerprints; an edit to one shows up through the files
        // it adds to or removes from the scan.
        if (entry.name == ".gitignore") continue;
        std::string relative = relative_text(raw_relative);
        if (gitignore::is_ignored(matchers, relative, false)) continue;
        add_file(dir_fd, entry.name, std::move(relative), have_info ? &info : nullptr);
      }
      // Links, sockets, pipes and devices are never fingerprinted.
    }
  }

  void add_file(int dir_fd, std::string const& name, std::string relative, struct stat const* known) {
    // One open serves both the metadata and the hash; a file that cannot be opened still
    // counts, by its metadata alone. O_NONBLOCK: a pipe put in the file's place must not
    // stall the walk.
    fs::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (fd) {
      // Asks the open descriptor, not the name, so that size, time and hash describe the same file
      // even if the name is replaced meanwhile.
      if (::fstat(fd.get(), &info) != 0) return;
    } else if (known != nullptr) {
      info = *known;
    } else if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return;
    }
    // The type is tested again because the entry may have changed since it was listed.
    if (!S_ISREG(info.st_mode)) return;
    FileFingerprint print;
    print.path = std::move(relative);
    print.size = static_cast<std::uint64_t>(info.st_size);
    print.mtime_ms = modification_millis(info);
    // A file of exactly 2,097,152 bytes is still hashed, one byte more is not. Without a hash, a
    // changed time alone makes the diff report the file.
    if (fd && print.size <= kMaxHashedBytes) print.hash = hasher.hash_fd(fd.get());
    result.push_back(std::move(print));
  }
};

}  // namespace

std::vector<FileFingerprint> scan_fingerprints(std::filesystem::path const& workspace) {
  std::vector<FileFingerprint> result;
  auto const matchers = gitignore::root_matchers(workspace);
  fs::UniqueFd root_fd(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A workspace that cannot be opened gives an empty list, which the caller cannot tell from a
  // workspace without files.
  if (!root_fd) return result;
  Hasher hasher;
  Walk walk{result, hasher};
  walk.collect(root_fd.get(), std::string(), matchers, workspace);
  return result;
}

// Unlike the walk, this follows a link and has no size limit, and it sets up a Hasher with its
// buffer for each call.
std::optional<std::string> content_hash(std::filesystem::path const& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  return Hasher().hash_fd(fd.get());
}

FingerprintDiff diff_fingerprints(std::vector<FileFingerprint> const& stored,
                                  std::vector<FileFingerprint> const& fresh) {
  // The maps hold views and pointers into the two input vectors, which must not change while they
  // are in use. If a path occurs twice in a list, the later entry counts.
  std::map<std::string_view, FileFingerprint const*> old_by_path;
  for (auto const& print : stored) old_by_path[print.path] = &print;
  std::map<std::string_view, FileFingerprint const*> new_by_path;
  for (auto const& print : fresh) new_by_path[print.path] = &print;

  FingerprintDiff diff;
  for (auto const& [path, now] : new_by_path) {
    auto const before = old_by_path.find(path);
    bool changed = false;
    if (before == old_by_path.end()) {
      changed = true;
    } else {
      FileFingerprint const& was = *before->second;
      if (was.size != now->size) {
        changed = true;
      } else if (was.mtime_ms != now->mtime_ms) {
        // A new time with the same size is settled by the hashes, so a file that was merely
        // touched is not reported. With either hash missing it counts as changed. Equal size and
        // time are taken as unchanged without a look at the hashes.
        changed = !was.hash || !now->hash || *was.hash != *now->hash;
      }
    }
    if (changed) diff.changed.emplace_back(path);
  }
  // Paths that were stored but are gone now count as changes too. They are appended after the
  // others, so the list has to be sorted afterwards.
  for (auto const& [path, was] : old_by_path)
    if (!new_by_path.contains(path)) diff.changed.emplace_back(path);
  std::ranges::sort(diff.changed);
  diff.changed.erase(std::unique(diff.changed.begin(), diff.changed.end()), diff.changed.end());

  // Three changes against 12 stored entries give 0.25. The ratio can exceed 1: five new files
  // against an empty list give 5.
  diff.ratio = static_cast<double>(diff.changed.size()) / static_cast<double>(std::max<std::size_t>(1, stored.size()));
  static constexpr std::array<std::string_view, 7> kStructural = {
      "package.json", "Cargo.toml", "go.mod", "pyproject.toml", "pom.xml", "build.gradle", "README.md"};
  // The whole relative path must match, so "README.md" counts but "docs/README.md" does not.
  diff.structural = std::ranges::any_of(diff.changed, [](std::string const& path) {
    return std::ranges::find(kStructural, path) != kStructural.end();
  });
  return diff;
}

bool workspace_is_novel(std::filesystem::path const& workspace) {
  constexpr std::size_t kFoldersPerLevel = 64;
  constexpr int kLevels = 3;
  // Searches breadth first: the workspace, its folders, then their folders. The limit of 64 is for
  // a whole level, not for each parent, and which folders fall within it depends on the order the
  // file system lists them.
  std::vector<std::filesystem::path> level{workspace};
  for (int depth = 0; depth < kLevels; ++depth) {
    std::vector<std::filesystem::path> next;
    for (auto const& folder : level) {
      std::error_code error;
      if (std::filesystem::is_regular_file(folder / "book.json", error)) return true;
      // The last level's sub-folders would never be looked at.
      if (depth + 1 == kLevels || next.size() >= kFoldersPerLevel) continue;
      // A folder that cannot be listed sets `error`, which skips the loop and leaves the other
      // folders of the level to be searched.
      std::filesystem::directory_iterator it(folder, error);
      for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (next.size() >= kFoldersPerLevel) break;
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) continue;
        auto const name = it->path().filename().native();
        if (name.starts_with('.')) continue;
        next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  return false;
}

bool within_auto_cooldown(std::optional<std::string> const& timestamp, runtime::Clock const& clock) {
  if (!timestamp) return false;
  auto const parsed = time::parse_rfc3339(*timestamp);
  if (!parsed) return false;
  // Whole seconds and the nanoseconds left over, so that a date far from now cannot overflow.
  std::int64_t const now_ms = clock.system_now().count();
  // Division rounds towards zero, so a time before 1970 needs a correction: -1 ms gives 0 s and
  // -1,000,000 ns, which becomes -1 s and 999,000,000 ns.
  std::int64_t now_seconds = now_ms / 1000;
  std::int64_t now_nanos = (now_ms % 1000) * 1'000'000;
  if (now_nanos < 0) {
    now_seconds -= 1;
    now_nanos += 1'000'000'000;
  }
  // Borrows a second when the fraction of now is the smaller one: from 99.9 s to 100.2 s the
  // seconds differ by 1, but 0 whole seconds have passed.
  std::int64_t elapsed_seconds = now_seconds - parsed->unix_seconds;
  if (now_nanos < static_cast<std::int64_t>(parsed->nanosecond)) elapsed_seconds -= 1;
  // With the fraction in [0, 1 s), elapsed < 1800 s exactly when its whole seconds are.
  return elapsed_seconds < 1800;
}

namespace {

// The walk names the folder by its raw bytes, so that a folder whose name is not UTF-8 still
// has its ignore file read; `base` is the lossy text the rules are matched against.
std::vector<gitignore::Matcher> extend_in(std::vector<gitignore::Matcher> const& parent, std::string const& base,
                                          std::filesystem::path const& folder) {
  std::vector<gitignore::Matcher> matchers = parent;
  auto const text = gitignore::read_text_safe(folder / ".gitignore");
  // Appended last, so that in is_ignored the deeper folder's rules can overturn those of the
  // folders above it.
  if (text && !text::is_blank(*text)) matchers.push_back(gitignore::Matcher{base, gitignore::parse_rules(*text)});
  return matchers;
}

}  // namespace

}  // namespace quillop::wiki::probe

namespace quillop::wiki::gitignore {

std::string glob_to_body(std::string_view pattern) {
  std::string body;
  body.reserve(pattern.size() * 2);
  std::size_t i = 0;
  while (i < pattern.size()) {
    char const c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
          body += "(?:.*/)?";
          i += 3;
        } else {
          body += ".*";
          i += 2;
        }
      } else {
        body += "[^/]*";
        i += 1;
      }
      continue;
    }
    if (c == '?') {
      body += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      auto const close = pattern.find(']', i + 1);
      // Without a closing bracket the "[" is an ordinary character and must be escaped, or the
      // expression would not compile.
      if (close == std::string_view::npos) {
        body += "\\[";
        ++i;
      } else {
        body.append(pattern.substr(i, close - i + 1));
        i = close + 1;
      }
      continue;
    }
    // Characters with a meaning in regular expressions are escaped; otherwise the dot in "a.txt"
    // would match any character.
    if (std::string_view(".+^${}()|]\\").find(c) != std::string_view::npos) body += '\\';
    body += c;
    ++i;
  }
  return body;
}

namespace {

// Gives none for a line without a usable rule. The markers are peeled off from the outside in:
// "!/build/" sets negated, dir_only and the anchor, and leaves "build", which compiles to
// "^build(?:/.*)?$".
std::optional<Rule> parse_line(std::string_view line) {
  std::string_view pattern = text::trim_end(line);
  if (pattern.empty() || pattern.front() == '#') return std::nullopt;
  Rule rule;
  if (pattern.front() == '!') {
    rule.negated = true;
    pattern.remove_prefix(1);
    if (pattern.empty()) return std::nullopt;
  }
  if (pattern.back() == '/') {
    rule.dir_only = true;
    pattern.remove_suffix(1);
    if (pattern.empty()) return std::nullopt;
  }
  bool anchored = false;
  // A slash at the front or inside ties the pattern to the ignore file's folder. The trailing
  // slash is already gone by now, so "build/" still matches at any depth.
  if (pattern.front() == '/') {
    anchored = true;
    pattern.remove_prefix(1);
  } else {
    anchored = pattern.find('/') != std::string_view::npos;
  }
  std::string const expression =
      (anchored ? std::string("^") : std::string("(?:^|/)")) + glob_to_body(pattern) + "(?:/.*)?$";
  // A pattern the regex library rejects drops that one line; the other rules of the file still
  // hold.
  try {
    rule.regex = std::regex(expression, std::regex::ECMAScript);
  } catch (std::regex_error const&) {
    return std::nullopt;
  }
  return rule;
}

void append_matcher(std::vector<Matcher>& matchers, std::string base, std::optional<std::string> const& text) {
  if (!text || text::is_blank(*text)) return;
  auto rules = parse_rules(*text);
  matchers.push_back(Matcher{std::move(base), std::move(rules)});
}

}  // namespace

std::vector<Rule> parse_rules(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is handled too: the remaining text becomes empty and the loop
    // ends after it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto rule = parse_line(line)) rules.push_back(std::move(*rule));
  }
  return rules;
}

std::vector<Matcher> root_matchers(std::filesystem::path const& workspace) {
  std::vector<Matcher> matchers;
  append_matcher(matchers, std::string(), read_text_safe(workspace / ".gitignore"));
  append_matcher(matchers, std::string(), read_text_safe(workspace / ".git" / "info" / "exclude"));
  return matchers;
}

std::vector<Matcher> extend_matchers(std::filesystem::path const& root, std::string const& relative_folder,
                                     std::vector<Matcher> const& parent) {
  // The relative folder serves twice, as the base the rules are matched against and as the way to
  // the file; empty means the root itself.
  return probe::extend_in(parent, relative_folder, relative_folder.empty() ? root : root / relative_folder);
}

// Within one matcher the last matching rule decides, and a later matcher overrules an earlier one
// if any of its rules match. With "*.log" followed by "!keep.log", the path "keep.log" is first
// ignored, then kept.
bool is_ignored(std::vector<Matcher> const& matchers, std::string_view relative_path, bool is_folder) {
  bool ignored = false;
  for (auto const& matcher : matchers) {
    std::string_view sub = relative_path;
    if (!matcher.base.empty()) {
      // The character after the base must be a slash: with base "src/app", the path "src/apple.ts"
      // shares the prefix but lies outside the folder.
      if (sub.size() <= matcher.base.size() || !sub.starts_with(matcher.base) || sub[matcher.base.size()] != '/')
        continue;
      sub.remove_prefix(matcher.base.size() + 1);
    }
    std::optional<bool> verdict;
    for (auto const& rule : matcher.rules) {
      // A rule for folders says nothing about a file, even one below such a folder; the walk keeps
      // those files out by not entering the folder.
      if (!is_folder && rule.dir_only) continue;
      if (std::regex_search(sub.begin(), sub.end(), rule.regex)) verdict = !rule.negated;
    }
    if (verdict) ignored = *verdict;
  }
  return ignored;
}

std::optional<std::string> read_text_safe(std::filesystem::path const& path) {
  // Without waiting on a pipe put in the file's place: the scan must not stall.
  auto bytes = fs::read_regular_file(path, fs::LastLink::follow);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace quillop::wiki::gitignore

#pragma GCC diagnostic pop
