#include "attachments/attachment_protocol.hpp"

#include "attachments/attachment_export.hpp"
#include "fs/unique_fd.hpp"
#include "net/http_client.hpp"
#include "net/http_range.hpp"
#include "net/local_http.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/services.hpp"
#include "text/utf8.hpp"
#include "workspace_files/timings.hpp"
#include "workspace_files/user_attachments.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <limits>

namespace quillop::attachments::attachment_protocol {
namespace {

namespace user_attachments = workspace_files::user_attachments;

constexpr std::string_view kOctetStream = "application/octet-stream";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Header values that a webview takes as they are: printable ASCII and tabs.
bool is_plain_header_value(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit(text[i + 1]);
      int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Whether `path` is `root` or lies below it, compared by whole components.
// Whether `path` is `root` or below it, compared by whole components: both are real locations
// without a trailing "/".
bool lies_within(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

// The real location of `path` (every link resolved, which therefore holds no link itself), or
// nothing when it does not exist. The C library's resolution, not `std::filesystem::canonical`:
// it answers every store request, and the library's own walk costs several times more.
std::optional<std::string> real_location(std::filesystem::path const& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The first "range" header of the request when its value is plain; otherwise none, as if the
// webview had sent none.
std::optional<std::string_view> plain_range_value(UriSchemeRequest const& request) {
  for (auto const& [name, value] : request.headers) {
    if (!same_name(name, "range")) continue;
    if (!is_plain_header_value(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// `slice` (the whole body when `range` is none) with the headers of its status.
UriSchemeResponse slice_response(std::vector<unsigned char> slice, std::optional<net::http_range::ByteRange> range,
                                 std::uint64_t body_length, std::string_view content_type,
                                 std::string_view cache_control) {
  UriSchemeResponse response;
  response.status = range ? 206 : 200;
  auto& headers = response.headers;
  headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("Content-Length", std::to_string(slice.size()));
  if (range) headers.emplace_back("Content-Range", net::http_range::content_range(*range, body_length));
  headers.emplace_back("Accept-Ranges", "bytes");
  headers.emplace_back("Cache-Control", cache_control);
  headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.body = std::move(slice);
  return response;
}

// Reads `count` bytes at `offset`; none when the file cannot be read or ends sooner (it
// changed since it was measured, and an answer of the wrong length would be cached for a year).
std::optional<std::vector<unsigned char>> read_slice(int fd, std::uint64_t offset, std::uint64_t count) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// The store file at the canonical `path`, as much of it as `range` asks for. The canonical
// path holds no link, so a link swapped in after the location check is refused rather than
// followed; a FIFO or device put in the store is refused rather than waited on.
UriSchemeResponse serve_open_file(fs::UniqueFd fd, std::filesystem::path const& name,
                                  std::optional<std::string_view> range) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return empty(404);
  auto const length = static_cast<std::uint64_t>(status.st_size);
  auto const slice = net::http_range::satisfiable_range(range, length);
  std::uint64_t const offset = slice ? slice->start : 0;
  std::uint64_t const count = slice ? slice->length() : length;
  auto bytes = read_slice(fd.get(), offset, count);
  if (!bytes) return empty(404);
  return slice_response(std::move(*bytes), slice, length, mime_from_ext(name), kStoreCacheControl);
}

UriSchemeResponse serve_store_file(std::filesystem::path const& path, std::optional<std::string_view> range) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return empty(404);
  return serve_open_file(std::move(fd), path, range);
}

// The usual request, answered in two system calls: the store folder opened (through its
// links, as its real location is), then the file opened beneath it with no link and no ".."
// out anywhere on the way, which the kernel checks in one resolution. Such a file lies in the
// store by construction, so the real-location check has nothing to add. Nothing when the
// request needs that check after all (a link on the way, a ".." leaving the store, a kernel
// without this resolution); a missing file is 404 either way.
struct BeneathOpen {
  std::optional<fs::UniqueFd> file;
  bool missing = false;
};

BeneathOpen open_beneath_store(std::filesystem::path const& store, std::string const& relative) {
  fs::UniqueFd root(::open(store.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {.file = std::nullopt, .missing = errno == ENOENT};
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  auto const fd = ::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return {.file = fs::UniqueFd(static_cast<int>(fd)), .missing = false};
  return {.file = std::nullopt, .missing = errno == ENOENT};
}

// The first header `name` of `response` when its value is plain.
std::optional<std::string> plain_header(net::Response const& response, std::string_view name) {
  for (auto const& [header, value] : response.headers) {
    if (!same_name(header, name)) continue;
    if (!is_plain_header_value(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Answers its request exactly once: what `send` hands over, or `fallback` when the work is
// dropped before it answered (the runtime stopping), so that no webview request waits forever.
class OnceResponder {
 public:
  OnceResponder(std::function<void(UriSchemeResponse)> respond, int fallback)
      : respond_(std::move(respond)), fallback_(fallback) {}
  OnceResponder(OnceResponder&& other) noexcept
      : respond_(std::exchange(other.respond_, nullptr)), fallback_(other.fallback_) {}
  OnceResponder(OnceResponder const&) = delete;
  OnceResponder& operator=(OnceResponder const&) = delete;
  OnceResponder& operator=(OnceResponder&&) = delete;
  ~OnceResponder() {
    if (respond_) respond_(empty(fallback_));
  }

  void send(UriSchemeResponse response) {
    if (auto respond = std::exchange(respond_, nullptr)) respond(std::move(response));
  }

 private:
  std::function<void(UriSchemeResponse)> respond_;
  int fallback_;
};

// The runtime outlives every task it runs, so the task may hold it by reference.
boost::asio::awaitable<void> serve_store_request(runtime::Runtime& runtime, UriSchemeRequest request,
                                                 OnceResponder responder) {
  auto read = runtime.spawn_blocking([request = std::move(request)] { return build_attachment_response(request); });
  auto response = co_await std::move(read);
  responder.send(std::move(response));
}

boost::asio::awaitable<void> serve_tool_request(std::shared_ptr<sidecar::SidecarServices> services, std::uint16_t port,
                                                std::array<std::string, 3> segments, OnceResponder responder) {
  auto const timeout = workspace_files::timings_from_environment().attachment_fetch_timeout;
  auto response = co_await build_tool_attachment_response(services->http(), port, std::move(segments), timeout);
  responder.send(std::move(response));
}

}  // namespace

void handle(framework::AppHandle const& app, UriSchemeRequest request,
            std::function<void(UriSchemeResponse)> respond) {
  auto& runtime = app.runtime();
  if (auto segments = extract_tool_attachment_segments(request.url)) {
    OnceResponder responder(std::move(respond), 502);
    auto context = app.try_state<sidecar::commands::Context>();
    auto services = context ? context->services : nullptr;
    std::optional<std::uint16_t> port;
    if (services) {
      auto const& registry = services->registry();
      std::lock_guard lock(registry->mutex);
      port = registry->manager.get_session_port((*segments)[0]);
    }
    if (!port) {
      responder.send(empty(404));
      return;
    }
    runtime.spawn(serve_tool_request(std::move(services), *port, std::move(*segments), std::move(responder)));
    return;
  }
  runtime.spawn(serve_store_request(runtime, std::move(request), OnceResponder(std::move(respond), 404)));
}

std::optional<std::string> extract_path_after_marker(std::string_view url, std::string_view marker) {
  auto found = url.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(found + marker.size());
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) return std::nullopt;
  auto decoded = percent_decode_lenient(rest);
  if (!text::is_valid_utf8(decoded)) return std::string(rest);
  return decoded;
}

std::optional<std::array<std::string, 3>> extract_tool_attachment_segments(std::string_view url) {
  auto path = extract_path_after_marker(url, "://tool-attachment/");
  if (!path) path = extract_path_after_marker(url, "/tool-attachment/");
  if (!path) return std::nullopt;
  std::array<std::string, 3> segments;
  std::string_view rest = *path;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto slash = rest.find('/');
    bool const last = i + 1 == segments.size();
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    segments[i] = std::string(rest.substr(0, slash));
    if (!user_attachments::is_safe_segment(segments[i])) return std::nullopt;
    if (!last) rest.remove_prefix(slash + 1);
  }
  return segments;
}

UriSchemeResponse build_attachment_response(UriSchemeRequest const& request) {
  auto relative = extract_path_after_marker(request.url, "://attachment/");
  if (!relative) relative = extract_path_after_marker(request.url, "/attachment/");
  if (!relative) return empty(404);
  auto root = user_attachments::attachments_folder();
  if (!root) return empty(404);
  auto const range = plain_range_value(request);
  auto beneath = open_beneath_store(*root, *relative);
  if (beneath.file) return serve_open_file(std::move(*beneath.file), std::filesystem::path(*relative), range);
  if (beneath.missing) return empty(404);
  auto file = real_location(*root / std::filesystem::path(*relative));
  if (!file) return empty(404);
  auto store = real_location(*root);
  if (!store) return empty(404);
  if (!lies_within(*store, *file)) return empty(403);
  return serve_store_file(*file, range);
}

boost::asio::awaitable<UriSchemeResponse> build_tool_attachment_response(
    net::HttpClient& http, std::uint16_t port, std::array<std::string, 3> segments,
    std::chrono::nanoseconds timeout) {
  attachment_export::ParsedToolAttachmentRef const ref{std::move(segments[0]), std::move(segments[1]),
                                                       std::move(segments[2])};
  auto request = net::local_http::builder().request("GET", net::loopback_url(port, attachment_export::tool_attachment_target(ref)));
  // At least a millisecond: a zero deadline would mean none at all.
  request.deadline = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  // The relay is the webview's whole file, however large; only the time is bounded.
  request.body_limit = std::numeric_limits<std::size_t>::max();
  auto answer = co_await http.request(std::move(request));
  if (!answer) co_return empty(502);
  UriSchemeResponse response;
  response.status = static_cast<int>(answer->status);
  auto content_type = plain_header(*answer, "Content-Type");
  auto cache_control = plain_header(*answer, "Cache-Control");
  response.headers.emplace_back("Content-Type", content_type ? *content_type : std::string(kOctetStream));
  response.headers.emplace_back("Content-Length", std::to_string(answer->body.size()));
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (cache_control) response.headers.emplace_back("Cache-Control", *cache_control);
  response.body.assign(answer->body.begin(), answer->body.end());
  co_return response;
}

std::string_view mime_from_ext(std::filesystem::path const& path) {
  auto extension = path.extension().native();
  if (extension.size() < 2) return kOctetStream;
  std::string_view name(extension);
  name.remove_prefix(1);
  if (!text::is_valid_utf8(name)) return kOctetStream;
  std::string lower(name);
  for (auto& c : lower) c = ascii_lower(c);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},        {"ico", "image/x-icon"},      {"mp4", "video/mp4"},
      {"webm", "video/webm"},      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"pdf", "application/pdf"},  {"json", "application/json"}, {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"},
  };
  for (auto const& [known, mime] : table)
    if (known == lower) return mime;
  return kOctetStream;
}

UriSchemeResponse empty(int status) {
  UriSchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return response;
}

UriSchemeResponse bytes_response(std::vector<unsigned char> body, std::string_view content_type,
                                 std::optional<std::string_view> range, std::string_view cache_control) {
  auto const length = static_cast<std::uint64_t>(body.size());
  auto const slice = net::http_range::satisfiable_range(range, length);
  if (slice) {
    body.erase(body.begin() + static_cast<std::ptrdiff_t>(slice->end + 1), body.end());
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(slice->start));
  }
  return slice_response(std::move(body), slice, length, content_type, cache_control);
}

}  // namespace quillop::attachments::attachment_protocol
