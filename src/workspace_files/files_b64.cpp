/*
 * Turns base64 text into new workspace files, and image files into base64 text. On the way in,
 * import_files settles the root and target folder first, then cleans, decodes and writes the
 * entries through write_unique_file, using one folder descriptor for the whole batch. On the way
 * out, read_image_as_base64 checks the name, then the path, then the opened descriptor, and only
 * then loads bytes. An import failure ends the batch with an error text, whereas an image failure
 * is recorded in its own item and the remaining paths are still read.
 */
#include "workspace_files/files_b64.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "fs/file_io.hpp"
#include "fs/unique_fd.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/file_path_check.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/transfer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace quillop::workspace_files::files_b64 {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string with_errno(std::string_view prefix, int error_number) {
  return std::string(prefix) + base::os_error_text(error_number);
}

// Lower case and without dots, because the lookup compares an extension already stripped and
// lowered. mime_for_ext has a branch for each of these; an extension added only here would be
// accepted but labelled application/octet-stream.
constexpr std::array<std::string_view, 11> kImageExtensions = {
    "png", "jpg", "jpeg", "gif", "svg", "bmp", "ico", "tif", "tiff", "webp", "avif"};

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// intact.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// Keeps the item's path and name, so the reader of the answer can tell which file the reason
// belongs to.
ReadAsBase64Item failed_item(ReadAsBase64Item item, std::string reason) {
  item.mime_type.clear();
  item.data.clear();
  item.error = std::move(reason);
  return item;
}

}  // namespace

json::Record<Base64FileEntry> const& json_record(std::type_identity<Base64FileEntry>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language lets only one thread run the initialisation.
  static auto const description = json::Record<Base64FileEntry>("Base64FileEntry")
                                      .required("name", &Base64FileEntry::name)
                                      .required("content", &Base64FileEntry::content);
  return description;
}

std::string_view mime_for_ext(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "bmp") return "image/bmp";
  if (extension == "ico") return "image/x-icon";
  if (extension == "tif" || extension == "tiff") return "image/tiff";
  if (extension == "webp") return "image/webp";
  if (extension == "avif") return "image/avif";
  return "application/octet-stream";
}

// Replacing "/" keeps the result a single path component, as the openat in write_unique_file
// needs: "a/b:c.png" becomes "a_b_c.png".
std::string clean_import_name(std::string_view name) {
  std::string cleaned(text::trim(name));
  if (cleaned.empty()) return "untitled";
  // Every replaced character is ASCII, and no byte of a multi-byte UTF-8 sequence is.
  std::replace_if(
      cleaned.begin(), cleaned.end(),
      [](char c) {
        // Where char is signed, the bytes of a letter such as "é" are negative and would pass the
        // test for control characters without this cast.
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || std::string_view("\"*/:<>?\\|").find(c) !=
                                                   std::string_view::npos;
      },
      '_');
  return cleaned;
}

std::expected<std::string, std::string> write_unique_file(int folder, fs::path const& folder_path, fs::path const& root,
                                                          std::string_view name, std::string_view bytes) {
  // The first round, n = 0, tries the name without a number; the bound is inclusive, so the
  // highest number is tried too.
  for (unsigned n = 0; n <= transfer::kMaximumNameNumber; ++n) {
    std::string const candidate = transfer::numbered_name(name, n);
    fs::path const path = folder_path / candidate;
    // The exclusive creation is the free-name test itself, so a file that appears meanwhile
    // is never replaced, and a link planted under the name is never written through.
    quillop::fs::UniqueFd fd(
        ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
      // Only a taken name moves on to the next number. Other errors, such as a missing permission
      // or a full disk, end the search at once, since another name would hardly help.
      if (errno == EEXIST) continue;
      return refuse(with_errno("Failed to create " + candidate + ": ", errno));
    }
    if (!quillop::fs::write_all(fd.get(), bytes))
      return refuse(with_errno("Failed to write " + candidate + ": ", errno));
    if (!path_safety::lies_under(path, root)) return refuse("Resolved path escaped workspace");
    // Purely textual, with no disk access: root "/w" and path "/w/docs/a.png" give "docs/a.png".
    // The lossy decoding makes the answer valid UTF-8 for JSON even when a folder name is not.
    std::string relative = text::decode_utf8_lossy(path.lexically_relative(root).native());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
  }
  return refuse("Too many filename collisions for " + std::string(name));
}

std::expected<std::string, std::string> write_unique_file(fs::path const& folder, fs::path const& root,
                                                          std::string_view name, std::string_view bytes) {
  // O_PATH is enough because the descriptor serves only as the starting point for openat; it does
  // not require read permission on the folder.
  quillop::fs::UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held) return refuse(with_errno("Failed to create " + std::string(name) + ": ", errno));
  return write_unique_file(held.get(), folder, root, name, bytes);
}

std::expected<std::vector<std::string>, std::string> import_files(ImportRequest const& request) {
  if (request.files.empty()) return refuse("No files provided");
  auto root = path_safety::validate_workspace_root(request.workspace);
  if (!root) return std::unexpected(root.error());
  auto target = path_safety::resolve_inside_workspace(*root, request.target_dir.value_or(""));
  if (!target) return std::unexpected(target.error());
  // Made and held beneath the root: a link on the way (`docs -> ~`) cannot land the files
  // outside the workspace.
  auto folder = path_safety::make_folder_inside_workspace(*root, *target, "Failed to create target directory: ");
  if (!folder) return std::unexpected(folder.error());

  std::vector<std::string> written;
  for (auto const& entry : request.files) {
    std::string const name = clean_import_name(entry.name);
    auto bytes = text::base64_decode(entry.content);
    // Decoding comes before creation, so an entry with bad base64 leaves no empty file behind. The
    // message carries the name as sent, not the cleaned one, so that the sender recognises it.
    if (!bytes) return refuse("Invalid base64 for " + entry.name + ": " + bytes.error());
    // Two entries with the same name in one request are handled like any other collision: the
    // second finds the first one's file and takes a number.
    auto path = write_unique_file(folder->fd.get(), *target, *root, name, *bytes);
    if (!path) return std::unexpected(path.error());
    written.push_back(std::move(*path));
  }
  return written;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// keys in the text.
boost::json::value import_result_json(std::vector<std::string> const& files) {
  boost::json::object object;
  object["success"] = true;
  boost::json::array paths;
  for (auto const& path : files) paths.emplace_back(path);
  object["files"] = std::move(paths);
  return object;
}

boost::json::value to_json(ReadAsBase64Item const& item) {
  boost::json::object object;
  object["path"] = item.path;
  object["name"] = item.name;
  object["mimeType"] = item.mime_type;
  object["data"] = item.data;
  if (item.error)
    object["error"] = *item.error;
  else
    object["error"] = nullptr;
  return object;
}

// "success" is true even if every image failed; a caller has to look at each item's "error".
boost::json::value to_json(ReadAsBase64Response const& response) {
  boost::json::object object;
  object["success"] = true;
  boost::json::array files;
  for (auto const& item : response.files) files.push_back(to_json(item));
  object["files"] = std::move(files);
  return object;
}

ReadAsBase64Item read_image_as_base64(std::string_view path) {
  ReadAsBase64Item item;
  item.path = std::string(path);
  auto const name = transfer::last_component(path);
  item.name = name.value_or("");

  std::string_view const dotted = transfer::split_for_numbering(item.name).second;
  // substr(1) on an empty view would throw, hence the test for a name without an extension.
  // "Photo.JPG" gives ".JPG" and then "jpg". The result is a separate string that is used again
  // for the MIME type at the end.
  std::string const extension = ascii_lower(dotted.empty() ? dotted : dotted.substr(1));
  if (dotted.empty() ||
      std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) ==
          kImageExtensions.end())
    return failed_item(std::move(item), "Only image files are allowed");

  auto checked = path_safety::validate_external_read_path(path);
  if (!checked) return failed_item(std::move(item), "Access denied: " + checked.error());
  struct stat status {};
  // lstat describes a final link itself rather than its target, which lets the next check see it.
  // Any failure here, a denied permission included, is reported as "File not found".
  if (::lstat(checked->c_str(), &status) != 0) return failed_item(std::move(item), "File not found");
  if (S_ISLNK(status.st_mode)) return failed_item(std::move(item), "Symlinks are not allowed");
  if (!S_ISREG(status.st_mode)) return failed_item(std::move(item), "Not a regular file");
  // Refuses by the reported size before anything is opened; the count after the read loop covers a
  // file that grows later.
  if (static_cast<std::uint64_t>(status.st_size) > kMaximumImageBytes)
    return failed_item(std::move(item), "File too large (max 10MB)");

  // Not blocking and not following a final link: an entry swapped in after the checks
  // (a pipe, a link) must neither stall the read nor lead elsewhere.
  quillop::fs::UniqueFd fd(::open(checked->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return failed_item(std::move(item), with_errno("Open failed: ", errno));
  // Describes the file actually opened, which may differ from the one lstat saw. A pipe swapped in
  // opens without waiting and is turned away by the type check below.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return failed_item(std::move(item), with_errno("Read failed: ", errno));
  if (!S_ISREG(opened.st_mode)) return failed_item(std::move(item), "Not a regular file");
  // The check again where the opened file really lies: a folder on the way swapped for a link
  // after the first check cannot lead the read into a protected folder.
  auto real = quillop::fs::real_path_of(fd.get());
  if (!real) return failed_item(std::move(item), "Open failed: " + base::os_error_text(real.error()));
  if (auto refused = workspace_files::validate_file_path(real->native()); !refused)
    return failed_item(std::move(item), "Access denied: " + refused.error());

  std::string bytes;
  // One byte more than allowed, 10,485,761, so that reaching the limit proves the file too large
  // without reading the rest.
  std::uint64_t const limit = kMaximumImageBytes + 1;
  // One byte beyond the reported size lets an unchanged file finish without growing the buffer:
  // 5,000 bytes get a buffer of 5,001, the first read can fill 5,000, and the next finds the end.
  bytes.resize(static_cast<size_t>(std::min<std::uint64_t>(
      limit, static_cast<std::uint64_t>(opened.st_size) + 1)));
  std::size_t held = 0;
  while (held < limit) {
    // Runs only when the file outgrew its reported size. With 5,001 bytes held the buffer becomes
    // 14,098. As held is below limit here, the new size always exceeds held, so read is never
    // asked for zero bytes, whose result of 0 would look like the end of the file.
    if (held == bytes.size()) bytes.resize(static_cast<size_t>(std::min<std::uint64_t>(limit, held * 2 + 4096)));
    ssize_t const count = ::read(fd.get(), bytes.data() + held, bytes.size() - held);
    if (count < 0) {
      if (errno == EINTR) continue;
      return failed_item(std::move(item), with_errno("Read failed: ", errno));
    }
    if (count == 0) break;
    held += static_cast<std::size_t>(count);
  }
  if (held > kMaximumImageBytes) return failed_item(std::move(item), "File too large (max 10MB)");
  // Cuts off the unused tail of the buffer, which would otherwise be encoded as zero bytes.
  bytes.resize(held);
  item.mime_type = std::string(mime_for_ext(extension));
  item.data = text::base64_encode(bytes);
  item.error.reset();
  return item;
}

// The answer has one item per path, in the same position, so a path given twice is read twice.
std::expected<ReadAsBase64Response, std::string> read_files_b64(
    std::vector<std::string> const& paths) {
  if (paths.empty()) return refuse("paths is required");
  ReadAsBase64Response response;
  for (auto const& path : paths) response.files.push_back(read_image_as_base64(path));
  return response;
}

}  // namespace quillop::workspace_files::files_b64
