#pragma once

// The few texts the native side shows itself (the tray's items, the completion
// notifications), in the two interface locales.

#include "i18n/language.hpp"

#include <string_view>

namespace quillop::i18n {

// The text of `key` in `locale`, by exact comparison; a key the table does not hold comes
// back unchanged, in either locale. The result points into the table (static) or is `key`
// itself, so it lives as long as `key` does.
std::string_view t(std::string_view key, UiLocale locale);

}  // namespace quillop::i18n
