/*
 * Drops one leading mark by narrowing the view, copying nothing.
 */
#include "fs/bom.hpp"

namespace quillop::fs {

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace quillop::fs
