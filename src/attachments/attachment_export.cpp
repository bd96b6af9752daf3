/*
 * Copies a tool attachment from a session's sidecar to a file the user chose. A reference is
 * split, decoded and checked, then encoded again into a loopback URL for the port of its session;
 * the fetch gathers the body in memory under a size limit. The destination is checked separately
 * and yields a path whose parent is resolved, which the writer fills through a temporary file and
 * a rename. Every step hands its failure back as text, and the registry lock is held only while
 * the port is looked up.
 */
#include "attachments/attachment_export.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "fs/file_io.hpp"
#include "net/http_client.hpp"
#include "sidecar/manager.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/file_path_check.hpp"
#include "workspace_files/user_attachments.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace quillop::attachments::attachment_export {
namespace {

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The unreserved characters of RFC 3986, compared by range so that the locale plays no part.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: `std::tolower` is undefined for a negative char other than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The length the answer declares; nothing when it declares none or one that is not a number
// (curl refuses such an answer itself).
std::optional<std::uint64_t> declared_length(net::Response const& head) {
  // The first header of that name decides; later ones are not looked at.
  for (auto const& [name, value] : head.headers) {
    if (!equals_ignoring_ascii_case(name, "Content-Length")) continue;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be digits that fit 64 bits: "120" gives 120, while "120x" or an
    // overflowing number gives nothing.
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

// What the client's callbacks gather on its strand; the fetch reads it once the exchange has
// ended, when no callback runs any more.
struct FetchState {
  // Never longer than `kMaxExportBytes`, because a chunk that would pass the limit is not
  // appended.
  std::string body;
  bool too_large = false;
};

// Closes and removes a temporary export file unless disarmed: every failed step leaves
// nothing behind (a failed removal is not reported).
class TemporaryFile {
 public:
  // Takes over the descriptor and the path. It cannot be copied, since two destructors would close
  // and unlink the same file.
  TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(TemporaryFile const&) = delete;
  TemporaryFile& operator=(TemporaryFile const&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::filesystem::path const& path() const { return path_; }
  // Closes the descriptor; the error number of a failed close, else 0.
  int close() {
    int result = ::close(fd_);
    // Cleared even after a failed close, so that the destructor does not close a number that may
    // by then belong to another file.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  // Call only after the rename; from then on the temporary name is no longer this object's to
  // remove.
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

// Undoes the escapes of one path segment. "%41" gives "A", and "%2F" gives a slash that stays part
// of the segment; "+" is left as it is.
std::expected<std::string, std::string> percent_decode_strict(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded.push_back(segment[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it is
    // refused, while "%41" passes with 2 < 3.
    if (i + 2 >= segment.size()) return failure(kMalformedRefPath);
    auto high = hex_value(segment[i + 1]);
    auto low = hex_value(segment[i + 2]);
    if (!high || !low) return failure(kMalformedRefPath);
    decoded.push_back(static_cast<char>((*high << 4) | *low));
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  // Checked on the whole result because one character can span several escapes, as "%C3%A9" does
  // for "é".
  if (!text::is_valid_utf8(decoded)) return failure(kMalformedRefPath);
  return decoded;
}

// Works byte by byte, so "é" becomes "%C3%A9". A slash becomes "%2F" and cannot start a new
// segment.
std::string percent_encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  // The unsigned type keeps `c >> 4` within 0 to 15 for bytes above 0x7F, as the table index
  // needs.
  for (unsigned char c : segment) {
    if (is_unreserved(c)) {
      encoded.push_back(static_cast<char>(c));
      continue;
    }
    encoded.push_back('%');
    encoded.push_back(kHex[c >> 4]);
    encoded.push_back(kHex[c & 0x0F]);
  }
  return encoded;
}

// Accepts the prefix followed by exactly three segments and returns them decoded.
std::expected<ParsedToolAttachmentRef, std::string> parse_tool_attachment_ref(std::string_view ref_path) {
  std::string_view trimmed = text::trim(ref_path);
  if (trimmed.size() <= kToolAttachmentPrefix.size() || !trimmed.starts_with(kToolAttachmentPrefix))
    return failure(kInvalidRefPath);
  std::string_view rest = trimmed.substr(kToolAttachmentPrefix.size());
  // Either sign would begin a query or a fragment in a URL; a segment that contains one must carry
  // it escaped.
  if (rest.find_first_of("?#") != std::string_view::npos) return failure(kInvalidRefPath);

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    // Tested before the store, so a fourth segment is refused instead of being written past the
    // array. "a/b/c" fills all three, "a/b" leaves the loop with a count of 2 and is refused
    // below.
    if (count == parts.size()) return failure(kInvalidRefPath);
    parts[count++] = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != parts.size()) return failure(kInvalidRefPath);

  std::array<std::string, 3> decoded;
  // Decoding comes after the split, so an escaped slash cannot change the number of segments.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    QUILLOP_TRY(decoded[i], percent_decode_strict(parts[i]));
  }
  // The check must see the decoded text: "%2E%2E" reaches it as "..".
  for (auto const& segment : decoded)
    if (!workspace_files::user_attachments::is_safe_segment(segment)) return failure(kUnsafeRefPath);
  return ParsedToolAttachmentRef{
      .session_id = std::move(decoded[0]), .second = std::move(decoded[1]), .third = std::move(decoded[2])};
}

// Builds the target from the decoded parts, not from the caller's text, so equal references give
// the same target however they were escaped.
std::string tool_attachment_target(ParsedToolAttachmentRef const& ref) {
  std::string target(kToolAttachmentPrefix);
  target += percent_encode_path_segment(ref.session_id);
  target += '/';
  target += percent_encode_path_segment(ref.second);
  target += '/';
  target += percent_encode_path_segment(ref.third);
  return target;
}

std::expected<std::string, std::string> resolve_attachment_request(sidecar::SidecarRegistry& registry,
                                                                   std::string_view ref_path) {
  QUILLOP_TRY(auto ref, parse_tool_attachment_ref(ref_path));
  std::optional<uint16_t> port;
  {
    // The port is copied out under the lock and is a snapshot: the sidecar may have stopped by the
    // time the URL is used.
    std::lock_guard lock(registry.mutex);
    port = registry.manager.get_session_port(ref.session_id);
  }
  if (!port) return failure(kSidecarNotRunning);
  return net::loopback_url(*port, tool_attachment_target(ref));
}

// `http` is held by reference and must outlive the awaited call. The callbacks share ownership of
// the state, so it lives as long as either side needs it.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_attachment_bytes(
    net::HttpClient& http, std::string url, std::chrono::nanoseconds timeout) {
  auto state = std::make_shared<FetchState>();
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.proxy = net::ProxyMode::direct;
  // Never zero: that would mean no deadline at all.
  request.deadline = std::max(std::chrono::ceil<std::chrono::milliseconds>(timeout), std::chrono::milliseconds(1));
  // The limit is this function's own, so that passing it reads as the size refusal.
  request.body_limit = std::numeric_limits<std::size_t>::max();
  request.read_body = net::Request::BodyReading::only_on_success;
  request.on_head = [state](net::Response const& head) {
    auto length = declared_length(head);
    // Refuses a body by its declared length before gathering any of it; exactly `kMaxExportBytes`
    // is still allowed. It also bounds the reservation below.
    if (length && *length > kMaxExportBytes) {
      state->too_large = true;
      return false;
    }
    if (length) state->body.reserve(static_cast<std::size_t>(*length));
    return true;
  };
  request.on_body_chunk = [state](std::string_view chunk) {
    // Counts what really arrives, which covers an answer that declares no length. Subtracting
    // cannot wrap, as the body never exceeds the limit: with a limit of 100 and 90 held, 10 more
    // bytes pass and 11 stop the exchange.
    if (chunk.size() > kMaxExportBytes - state->body.size()) {
      state->too_large = true;
      return net::ChunkAnswer::stop;
    }
    state->body.append(chunk);
    return net::ChunkAnswer::more;
  };

  auto answer = co_await http.request(std::move(request));
  // Comes before the look at `answer`, so a stopped exchange is reported as too large whatever the
  // client returns for it.
  if (state->too_large) co_return failure(kAttachmentTooLarge);
  if (!answer) {
    auto const& error = answer.error();
    if (error.stage == net::FailureStage::body) co_return std::unexpected("Failed to read attachment body: " + error.message);
    co_return std::unexpected("Failed to read attachment: " + error.message);
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected("Attachment endpoint returned " + net::status_text(answer->status));
  co_return std::move(state->body);
}

// Returns the path to write to, with the links of its parent resolved. The parent must exist; the
// file itself may be new or an existing regular file.
std::expected<std::filesystem::path, std::string> validate_export_destination(std::string_view destination_path) {
  std::string_view trimmed = text::trim(destination_path);
  if (trimmed.empty()) return failure("destinationPath is required");
  QUILLOP_TRY(std::filesystem::path path, workspace_files::validate_file_path(trimmed));
  std::filesystem::path name = path.filename();
  // A path that ends in a slash has an empty filename and is refused here.
  if (name.empty() || name == "." || name == "..") return failure("Destination filename is invalid");
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return failure("Destination parent directory is invalid");

  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(parent, error);
  if (error) return failure("Destination parent directory does not exist");
  if (!text::is_valid_utf8(canonical.native())) return failure("Destination parent path is not valid UTF-8");
  // Checked a second time because resolving links can lead to a different folder than the text
  // named.
  QUILLOP_TRY_VOID(workspace_files::validate_file_path(canonical.native()));
  struct stat parent_entry {};
  if (::lstat(canonical.c_str(), &parent_entry) != 0) return failure("Destination parent directory does not exist");
  if (!S_ISDIR(parent_entry.st_mode)) return failure("Destination parent is not a directory");

  // The name is joined without being resolved, so the `lstat` below sees a link itself and not its
  // target.
  std::filesystem::path destination = canonical / name;
  struct stat entry {};
  if (::lstat(destination.c_str(), &entry) != 0) {
    // No entry of that name is the normal case of a new file; other errors are reported.
    if (errno == ENOENT) return destination;
    return std::unexpected("Destination is not accessible: " + base::os_error_text(errno));
  }
  if (S_ISLNK(entry.st_mode)) return failure("Destination cannot be a symlink");
  if (!S_ISREG(entry.st_mode)) return failure("Destination is not a regular file");
  return destination;
}

// Writes beside the destination and renames at the end, so the destination keeps its old content
// until the new one is complete. The temporary file is in the same folder because a rename cannot
// cross file systems.
std::expected<void, std::string> write_export_file(std::filesystem::path const& destination, std::string_view content) {
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) return failure("Destination parent directory is invalid");
  std::string name = destination.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
    return failure("Destination filename is invalid");

  std::optional<TemporaryFile> temporary;
  // For "a.png" and process 42 the first candidate is ".a.png.quillop-export-42-0.tmp".
  std::string const stem = "." + name + ".quillop-export-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100 && !temporary; ++attempt) {
    std::filesystem::path candidate = folder / (stem + std::to_string(attempt) + ".tmp");
    // `O_EXCL` makes a name that is already taken fail with `EEXIST`, which leads to the next
    // number; another error ends the export. The umask narrows the mode 0666.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary.emplace(fd, std::move(candidate));
      break;
    }
    if (errno != EEXIST) return std::unexpected("Failed to create export temp file: " + base::os_error_text(errno));
  }
  if (!temporary) return failure("Failed to allocate export temp file");

  // The error text is built before the destructor of `temporary` runs, whose own calls could
  // change `errno`.
  if (!fs::write_all(temporary->fd(), content))
    return std::unexpected("Failed to save attachment: " + base::os_error_text(errno));
  // Flushed before the rename, so that the final name is not given to content the system has yet
  // to write out.
  if (::fsync(temporary->fd()) != 0) return std::unexpected("Failed to flush attachment: " + base::os_error_text(errno));
  // Closed explicitly because a close can still report a write error, which the destructor would
  // drop.
  if (int error = temporary->close(); error != 0)
    return std::unexpected("Failed to finalize attachment export: " + base::os_error_text(error));
  // Replaces an existing file in one step.
  if (::rename(temporary->path().c_str(), destination.c_str()) != 0)
    return std::unexpected("Failed to finalize attachment export: " + base::os_error_text(errno));
  temporary->keep();
  return {};
}

boost::json::value export_result_json(std::filesystem::path const& destination, std::uint64_t bytes) {
  boost::json::object result;
  // A file name on POSIX may hold arbitrary bytes while JSON text is UTF-8, so the path is decoded
  // with losses for display; it need not match the name on disk byte for byte.
  result["destinationPath"] = text::decode_utf8_lossy(destination.native());
  result["bytes"] = bytes;
  return result;
}

}  // namespace quillop::attachments::attachment_export
