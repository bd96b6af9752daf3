/*
 * Unpacks an artifact zip into a fresh staging folder beside the installed runtime, checks the
 * executable there and swaps the folder into place with renames. The zip is read twice through one
 * descriptor: a counting pass, then an extracting pass that holds each entry to the allowlist and
 * size limits. Until the first rename the installed runtime is untouched, so earlier failures just
 * discard the staging folder; later ones rename the backup back. The install record is written
 * last, and the backup goes after that. The fault hook in the context can stand in for the failure
 * of a swap step, the record write or the backup removal.
 */
#include "managed_codex/install.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "fs/unique_fd.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "managed_codex/lookup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace quillop::managed_codex {
namespace {

// Serves both as the block size libarchive reads with and as the size of the extraction buffer.
constexpr std::size_t kCopyChunk = 65'536;

// Frees the reader but not the descriptor under it: libarchive leaves one given to
// `archive_read_open_fd` open, so the caller keeps its ownership.
struct ArchiveCloser {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveCloser>;

// libarchive may hold no message, and building a `std::string` from null is undefined, hence the
// fallback text.
std::string reader_text(struct archive* reader) {
  char const* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// A zip reader over the open descriptor, positioned at its first entry.
std::expected<ArchiveReader, std::string> open_zip(int fd) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("[managed-codex] Failed to read artifact zip: out of memory"));
  archive_read_support_format_zip_seekable(reader.get());
  // Both passes share the descriptor, and the counting pass leaves its offset wherever the reader
  // stopped, so each open rewinds first.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected("[managed-codex] Failed to read artifact zip: " + base::os_error_text(errno));
  if (archive_read_open_fd(reader.get(), fd, kCopyChunk) != ARCHIVE_OK)
    return std::unexpected("[managed-codex] Failed to read artifact zip: " + reader_text(reader.get()));
  return reader;
}

// Entries of the central directory, counting no further than one past the limit.
std::expected<std::uint64_t, std::string> count_entries(int fd) {
  // An archive of no entries is its end record alone, which the reader does not recognise as
  // a zip at all; it is a zip of 0 entries.
  char start[4] = {};
  // `pread` leaves the descriptor's offset alone. The 0 returned here makes the caller report an
  // entry count out of bounds rather than an unreadable zip.
  if (::pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
      std::string_view(start, sizeof start) == std::string_view("PK\x05\x06", 4))
    return 0;
  QUILLOP_TRY(auto reader, open_zip(fd));
  std::uint64_t count = 0;
  // Stops at `kMaxEntryCount + 1`, which is enough for the caller to refuse the archive; for a
  // larger one the error text therefore shows that number, not the real count.
  while (count <= kMaxEntryCount) {
    struct archive_entry* entry = nullptr;
    int const status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still yields a usable header, so the entry counts; the extracting pass accepts the
    // same two statuses, which keeps both passes in step.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return std::unexpected("[managed-codex] Failed to read artifact zip: " + reader_text(reader.get()));
    ++count;
  }
  return count;
}

// Opens (creating when missing) each folder of `segments` beneath `base`, never following a
// link; answers the innermost folder's descriptor.
std::expected<fs::UniqueFd, int> open_folders_beneath(int base, std::vector<std::string> const& segments,
                                                      std::size_t count) {
  // Works on a duplicate so that `base` stays open for the caller while `current` moves down the
  // tree. A `count` of 0 answers just this duplicate and creates nothing.
  fs::UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    // An existing name is accepted here whatever it is; the open below then fails if it is a file
    // or a link rather than a folder.
    if (::mkdirat(current.get(), segments[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    fs::UniqueFd next(::openat(current.get(), segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

// `write` may take fewer bytes than asked or be interrupted by a signal, so this loops until all
// of `size` is written; on an error, part of the data may already be in the file.
std::expected<void, std::string> write_all(int fd, char const* data, std::size_t size) {
  while (size > 0) {
    ssize_t const written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(base::os_error_text(errno));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Nothing means "go on with the real step", either because no hook is set or because the hook lets
// this step pass.
std::optional<std::error_code> injected(InstallFault const& fault, InstallStep step) {
  if (!fault) return std::nullopt;
  return fault(step);
}

// `rename`, or the injected failure of `step`.
std::optional<std::error_code> rename_entry(std::filesystem::path const& from, std::filesystem::path const& to,
                                            InstallFault const& fault, InstallStep step) {
  // An injected failure returns before the real rename, so the paths stay as they were, just as
  // after a rename that failed.
  if (auto failure = injected(fault, step)) return failure;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::system_category());
  return std::nullopt;
}

// The removal's own result is dropped because the callers already have the error they will report.
void discard(std::filesystem::path const& staging) { (void)remove_path_entry(staging); }

}  // namespace

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID's text is 36 characters, and the terminating null makes 37.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The folder is two levels below the root, version and then platform, so the version folder must
// exist before anything can be renamed to this path.
std::expected<std::filesystem::path, std::string> required_install_dir(std::string_view platform) {
  QUILLOP_TRY(auto root, runtime_root());
  return root / std::string(kRequiredCodexVersion) / std::string(platform);
}

// Fills `staging` from the zip and checks the result against the artifact's metadata. A failure
// can leave a partly filled folder behind, which the caller must remove.
std::expected<void, std::string> extract_managed_codex_zip(std::filesystem::path const& archive,
                                                           std::filesystem::path const& staging,
                                                           ManagedCodexArtifact const& artifact) {
  fs::UniqueFd archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd) return std::unexpected("[managed-codex] Failed to open artifact zip: " + base::os_error_text(errno));
  // Counting comes first so that an archive with a wrong number of entries is refused before the
  // staging folder exists.
  QUILLOP_TRY(auto const count, count_entries(archive_fd.get()));
  if (count < 1 || count > kMaxEntryCount)
    return std::unexpected(fmt::format("[managed-codex] Artifact zip entry count is outside allowed bounds: {}", count));
  // Folder entries count too: a zip of two files and one explicit folder has 3. Metadata without a
  // count skips this check.
  if (artifact.entryCount && *artifact.entryCount != count)
    return std::unexpected(
        fmt::format("[managed-codex] Artifact entry count mismatch: expected {}, got {}", *artifact.entryCount, count));
  QUILLOP_TRY(auto const allowed, validate_artifact_file_allowlist(artifact));

  std::error_code created;
  std::filesystem::create_directories(staging, created);
  if (created) return std::unexpected("[managed-codex] Failed to create staging dir: " + created.message());
  // Every folder and file below is opened relative to this descriptor, so extraction stays in the
  // folder opened here even if the path is later renamed.
  fs::UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd) return std::unexpected("[managed-codex] Failed to create staging dir: " + base::os_error_text(errno));

  QUILLOP_TRY(auto reader, open_zip(archive_fd.get()));
  std::uint64_t total = 0;
  std::vector<char> buffer(kCopyChunk);
  // Runs exactly as often as the first pass counted; an archive that ends sooner gives a status
  // other than the two accepted ones and fails.
  for (std::uint64_t index = 0; index < count; ++index) {
    struct archive_entry* entry = nullptr;
    int const status = archive_read_next_header(reader.get(), &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return std::unexpected("[managed-codex] Failed to read zip entry: " + reader_text(reader.get()));
    char const* raw_name = archive_entry_pathname(entry);
    std::string const raw = raw_name != nullptr ? raw_name : "";
    // Zip folder names end in a slash, so "bin/" is validated as "bin". `raw` keeps the slash for
    // the folder test and the error texts.
    std::string_view trimmed = raw;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    QUILLOP_TRY(auto segments, validate_relative_archive_path(trimmed));
    auto const key = archive_key_from_path(segments);
    bool const folder = archive_entry_filetype(entry) == AE_IFDIR || raw.ends_with('/');
    if (folder) {
      // A folder is allowed only as the ancestor of an allowed file. With "bin/codex" allowed,
      // "bin" gives the lead "bin/" and passes, while "bi" gives "bi/" and is refused; without the
      // added slash it would match.
      auto const lead = key + "/";
      bool leads = false;
      for (auto const& allowed_key : allowed)
        if (allowed_key.starts_with(lead)) leads = true;
      if (!leads) return std::unexpected("[managed-codex] Directory is not in artifact fileAllowlist: " + raw);
    } else if (!allowed.contains(key)) {
      return std::unexpected("[managed-codex] File is not in artifact fileAllowlist: " + raw);
    }
    // The top four bits of a Unix mode hold the file type, and 0xA000 is a symbolic link. The mode
    // bits and the type libarchive reports are both tested, and either one refuses the entry.
    auto const mode = static_cast<unsigned>(archive_entry_mode(entry));
    if ((mode & 0xF000u) == 0xA000u || archive_entry_filetype(entry) == AE_IFLNK)
      return std::unexpected("[managed-codex] Symlinks are not allowed in runtime artifact: " + raw);
    // An entry without a size is taken as 0 bytes, so any data it does carry fails the size
    // comparison after the copy.
    std::uint64_t const declared =
        archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    // Subtracting on the right avoids the wrap that `total + declared` could have, which would let
    // a huge size slip under the limit below.
    if (total > std::numeric_limits<std::uint64_t>::max() - declared)
      return std::unexpected(std::string("[managed-codex] Artifact unpacked size overflow"));
    total += declared;
    // Checked on declared sizes before the entry is written, so the entry that crosses the limit
    // puts no bytes on the disk.
    if (total > kMaxUnpackedBytes) return std::unexpected(std::string("[managed-codex] Artifact unpacked size exceeded limit"));

    // Missing ancestors are created as well, so a zip need not list its folders from the outside
    // in.
    if (folder) {
      auto made = open_folders_beneath(staging_fd.get(), segments, segments.size());
      if (!made) return std::unexpected("[managed-codex] Failed to create directory: " + base::os_error_text(made.error()));
      continue;
    }
    // Zips may omit folder entries, so the parents are created here too. A file at the top level
    // has one segment, which makes the staging folder itself the parent.
    auto parent = open_folders_beneath(staging_fd.get(), segments, segments.size() - 1);
    if (!parent) return std::unexpected("[managed-codex] Failed to create parent dir: " + base::os_error_text(parent.error()));
    fs::UniqueFd file(::openat(parent->get(), segments.back().c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return std::unexpected("[managed-codex] Failed to create extracted file: " + base::os_error_text(errno));
    // One byte past the declared size is enough to know it lies: an entry never fills the
    // disk with more than it declared.
    std::uint64_t copied = 0;
    // With 10 bytes declared the first read asks for 11. If 11 arrive, the loop ends with `copied`
    // at 11; if 8 arrive, the next read asks for 3, gets 0 and breaks. Both then fail the
    // comparison, and only exactly 10 passes.
    while (copied <= declared) {
      auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), declared + 1 - copied));
      la_ssize_t const n = archive_read_data(reader.get(), buffer.data(), wanted);
      if (n < 0) return std::unexpected("[managed-codex] Failed to extract zip entry: " + reader_text(reader.get()));
      if (n == 0) break;
      if (auto written = write_all(file.get(), buffer.data(), static_cast<std::size_t>(n)); !written)
        return std::unexpected("[managed-codex] Failed to extract zip entry: " + written.error());
      copied += static_cast<std::uint64_t>(n);
    }
    if (copied != declared)
      return std::unexpected(fmt::format("[managed-codex] Zip entry size mismatch for {}: expected {}, got {}", raw,
                                         declared, copied));
    // Keeps just the nine permission bits, so set-user-ID, set-group-ID and sticky bits are
    // dropped: 0104755 becomes 0755. Unlike the mode given at creation, `fchmod` ignores the
    // umask. An entry without permission bits keeps the creation mode.
    if ((mode & 0777u) != 0 && ::fchmod(file.get(), mode & 0777u) != 0)
      return std::unexpected("[managed-codex] Failed to set file permissions: " + base::os_error_text(errno));
  }
  // `total` sums declared sizes, which the copy has already proved equal to the bytes written for
  // each file.
  if (artifact.unpackedSizeBytes && *artifact.unpackedSizeBytes != total)
    return std::unexpected(fmt::format("[managed-codex] Artifact unpacked size mismatch: expected {}, got {}",
                                       *artifact.unpackedSizeBytes, total));

  QUILLOP_TRY(auto executable, validate_executable_relative_path(artifact.executableRelativePath));
  // The count of 0 makes this a plain duplicate of the staging descriptor, the starting point for
  // the walk below.
  auto parent = open_folders_beneath(staging_fd.get(), executable, 0);
  bool regular = false;
  if (parent) {
    // Walk without creating anything: a missing folder means a missing executable.
    fs::UniqueFd current = std::move(*parent);
    bool reached = true;
    // Stops before the last segment: for "bin/codex" it opens "bin" and leaves "codex" to the
    // `fstatat` below.
    for (std::size_t i = 0; i + 1 < executable.size() && reached; ++i) {
      fs::UniqueFd next(::openat(current.get(), executable[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) reached = false;
      else current = std::move(next);
    }
    struct stat info{};
    // A link or a folder under the executable's name counts as missing, because the link itself is
    // examined and only a regular file passes.
    if (reached && ::fstatat(current.get(), executable.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      regular = true;
      // Set whatever mode the zip gave, since an archive may carry no execute bits for the file.
      if (::fchmodat(current.get(), executable.back().c_str(), 0755, 0) != 0)
        return std::unexpected("[managed-codex] Failed to mark Codex executable as executable: " + base::os_error_text(errno));
    }
  }
  if (!regular)
    return std::unexpected("[managed-codex] Artifact did not install declared executable: " +
                           artifact.executableRelativePath);
  return {};
}

// Writes the record to a temporary file and renames it over the old one, so a reader finds either
// the previous record or the whole new one. The temporary sits in the same folder because `rename`
// cannot cross file systems.
std::expected<void, std::string> write_installed_json(InstalledJson const& record, InstallFault const& fault) {
  QUILLOP_TRY(auto root, runtime_root());
  std::error_code created;
  std::filesystem::create_directories(root, created);
  if (created) return std::unexpected("[managed-codex] Failed to create runtime root: " + created.message());
  auto const text = json::to_text(record, json::Layout::pretty);
  auto const target = root / "installed.json";
  auto const temporary = root / ("installed.json.tmp-" + new_uuid());
  // Callers turn `errno` into text before calling this, so the `unlink` cannot spoil the reported
  // error. It does no harm when the temporary was never created.
  auto const fail_write = [&](std::string const& error) {
    ::unlink(temporary.c_str());
    return std::unexpected("[managed-codex] Failed to write install metadata: " + error);
  };
  if (auto failure = injected(fault, InstallStep::write_record)) return fail_write(failure->message());
  {
    fs::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return fail_write(base::os_error_text(errno));
    if (auto written = write_all(file.get(), text.data(), text.size()); !written) return fail_write(written.error());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Taken before the `unlink`, which may overwrite `errno`.
    auto const error = base::os_error_text(errno);
    ::unlink(temporary.c_str());
    return std::unexpected("[managed-codex] Failed to publish install metadata: " + error);
  }
  return {};
}

// Requires an archive whose digest and signature the caller has already verified: `sha256` and
// `manifest_signature` are merely copied into the record, which states the artifact signature as
// verified. The swap itself is a pair of renames, so the caller must also keep other installations
// out meanwhile.
std::expected<void, std::string> install_verified_artifact(std::string_view platform,
                                                           ManagedCodexArtifact const& artifact,
                                                           std::filesystem::path const& archive,
                                                           std::string_view sha256,
                                                           std::string_view manifest_signature,
                                                           InstallContext const& context) {
  QUILLOP_TRY(auto root, runtime_root());
  std::error_code created;
  std::filesystem::create_directories(root, created);
  if (created) return std::unexpected("[managed-codex] Failed to create runtime root: " + created.message());
  QUILLOP_TRY(auto install_dir, required_install_dir(platform));
  // Both folders lie directly under the root, near the install folder, so moving them is a rename
  // and not a copy. The random ending keeps them apart from leftovers of earlier attempts.
  auto const suffix = fmt::format("{}-{}-", kRequiredCodexVersion, platform);
  auto const staging = root / (".staging-" + suffix + new_uuid());
  auto const backup = root / (".backup-" + suffix + new_uuid());

  if (auto extracted = extract_managed_codex_zip(archive, staging, artifact); !extracted) {
    discard(staging);
    return extracted;
  }
  // Extraction has validated this path already; it is parsed again to get the segments for the
  // staged path and the key for the record.
  auto executable = validate_executable_relative_path(artifact.executableRelativePath);
  if (!executable) {
    discard(staging);
    return std::unexpected(executable.error());
  }
  auto const executable_key = archive_key_from_path(*executable);
  if (!artifact.signing) {
    discard(staging);
    return std::unexpected(std::string("[managed-codex] artifact signing metadata missing"));
  }
  auto staged_executable = staging;
  for (auto const& segment : *executable) staged_executable /= segment;
  // Runs on the staged copy, so an executable that fails the platform's check never takes the
  // place of the installed one.
  auto verification = verify_platform_signature(platform, staged_executable, &*artifact.signing, context.signature_check);
  if (!verification) {
    discard(staging);
    return std::unexpected(verification.error());
  }
  log::unified_log(log::LogLevel::info,
                   fmt::format("[managed-codex] platform signature verified runtime=codex runtimeSource=managed-provider "
                               "platform={} kind={} teamId={} certificateSha256={} notarization={}",
                               platform, verification->type, verification->teamId.value_or("<none>"),
                               verification->certificateSha256.value_or("<none>"),
                               verification->notarization.value_or("<none>")));

  // Creates only the parent. The install folder itself must come from the rename, which fails onto
  // a folder that has contents.
  std::filesystem::create_directories(install_dir.parent_path(), created);
  if (created) {
    discard(staging);
    return std::unexpected("[managed-codex] Failed to create install parent: " + created.message());
  }
  // A failed lookup is kept apart from "absent": treating it as absent would skip the backup of a
  // runtime that may be there.
  auto present = has_path_entry(install_dir);
  if (!present) {
    discard(staging);
    return std::unexpected(present.error());
  }
  bool const backed_up = *present;
  if (backed_up) {
    // From here until the publishing rename succeeds, no runtime exists at the install path.
    if (auto failure = rename_entry(install_dir, backup, context.fault, InstallStep::stage_existing)) {
      discard(staging);
      return std::unexpected("[managed-codex] Failed to stage existing runtime: " + failure->message());
    }
  }
  // Moves the backup back and answers the suffix for the caller's error text. An empty suffix
  // means that nothing had been backed up or that the restore worked; calling this is what
  // performs the restore.
  auto const restore_text = [&]() -> std::string {
    if (!backed_up) return "";
    if (auto failure = rename_entry(backup, install_dir, context.fault, InstallStep::restore))
      return "; failed to restore previous runtime: " + failure->message();
    return "";
  };
  // Puts the complete folder in place in one step, so the install path never shows a
  // half-extracted runtime.
  if (auto failure = rename_entry(staging, install_dir, context.fault, InstallStep::publish)) {
    auto const restored = restore_text();
    discard(staging);
    return std::unexpected("[managed-codex] Failed to publish managed runtime: " + failure->message() + restored);
  }
  // `verification` is moved from here, so it must not be read afterwards. The path is stored as
  // the normalised key, not as the manifest spelled it.
  InstalledJson const record{
      .version = std::string(kRequiredCodexVersion),
      .platform = std::string(platform),
      .sha256 = std::string(sha256),
      .manifestSignature = std::string(manifest_signature),
      .artifactSignatureVerified = true,
      .platformSignature = std::move(*verification),
      .installedAt = now_iso(*context.signature_check.clock),
      .sourceUrl = artifact.url,
      .executableRelativePath = executable_key,
  };
  // The new folder must go first, since the backup cannot be renamed onto a folder with contents.
  // The old record is still in place, as a failed write does not replace it, and so matches the
  // restored runtime.
  if (auto written = write_installed_json(record, context.fault); !written) {
    (void)remove_path_entry(install_dir);
    return std::unexpected(written.error() + restore_text());
  }
  // The new runtime and its record are already in place, so a backup that cannot be removed is
  // logged as a warning and the installation still succeeds.
  if (backed_up) {
    std::optional<std::string> removal_error;
    if (auto failure = injected(context.fault, InstallStep::remove_backup)) {
      removal_error = failure->message();
    } else if (auto removed = remove_path_entry(backup); !removed) {
      removal_error = removed.error();
    }
    if (removal_error)
      log::unified_log(log::LogLevel::warn, fmt::format("[managed-codex] installed runtime but could not remove backup {}: {}",
                                                        backup.string(), *removal_error));
  }
  return {};
}

}  // namespace quillop::managed_codex
