#include "workspace_files/user_attachments.hpp"

#include "identity/data_folder.hpp"

#include <array>
#include <utility>

namespace quillop::workspace_files::user_attachments {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 11> kMimeByExtension{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"avif", "image/avif"},
}};

constexpr std::array<Pair, 9> kExtensionByMime{{
    {"image/png", "png"},
    {"image/jpeg", "jpeg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"image/bmp", "bmp"},
    {"image/x-icon", "ico"},
    {"image/tiff", "tiff"},
    {"image/avif", "avif"},
}};

constexpr std::array<std::string_view, 5> kKeptSourceExtensions{"jpg", "jpeg", "png", "gif", "webp"};

}  // namespace

std::string_view mime_for_ext(std::string_view ext) {
  for (auto const& [key, mime] : kMimeByExtension)
    if (key == ext) return mime;
  return "application/octet-stream";
}

std::string_view extension_for_mime_or_source(std::string_view mime, std::optional<std::string_view> source_ext) {
  for (auto const& [key, ext] : kExtensionByMime)
    if (key == mime) return ext;
  if (source_ext)
    for (auto kept : kKeptSourceExtensions)
      if (kept == *source_ext) return kept;
  return "bin";
}

bool is_safe_segment(std::string_view segment) {
  if (segment.empty() || segment.find("..") != std::string_view::npos || segment == ".") return false;
  for (unsigned char c : segment)
    if (c == '/' || c == '\\' || c < 0x20) return false;
  return true;
}

std::expected<void, std::string> validate_session_segment(std::string_view session_id) {
  if (!is_safe_segment(session_id)) return std::unexpected(std::string(kInvalidSessionSegment));
  return {};
}

std::optional<std::filesystem::path> attachments_folder() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "attachments";
}

}  // namespace quillop::workspace_files::user_attachments
