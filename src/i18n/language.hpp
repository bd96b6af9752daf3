#pragma once

// The interface language as the native side reads it: the stored choice ("uiLanguage" of
// `config.json`) and the locale it resolves to. Nothing is cached: every call reads the file
// and the environment again, so a change made by another program counts at the next call.

#include <string_view>

namespace quillop::i18n {

enum class UiLanguage { system, zh_cn, en_us };
enum class UiLocale { zh_cn, en_us };

// "system", "zh-CN", "en-US".
std::string_view to_text(UiLanguage language);
// "zh-CN", "en-US".
std::string_view to_text(UiLocale locale);

// The stored setting: `system` without a home folder or without the file; `zh_cn` when the
// file cannot be read or parsed, or has no (or a null) "uiLanguage"; else exactly "zh-CN",
// "en-US", or `system` for any other text. Never fails; takes no lock.
UiLanguage current_ui_language();

// `zh_cn` and `en_us` map to themselves; `system` follows the first of LC_ALL, LC_MESSAGES
// and LANG that is set, valid and not empty (English when none is), trimmed, "_" as "-",
// lower-cased: Chinese when it is "zh" or begins with "zh-".
UiLocale effective_locale(UiLanguage language);

}  // namespace quillop::i18n
