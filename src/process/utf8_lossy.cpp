#include "process/utf8_lossy.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace quillop::process {

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  int32_t const length = static_cast<int32_t>(bytes.size());
  int32_t offset = 0;
  while (offset < length) {
    int32_t const start = offset;
    UChar32 c = 0;
    U8_NEXT(data, offset, length, c);
    if (c < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
    }
  }
  return text;
}

}  // namespace quillop::process
