/*
 * Looks up the native side's own texts in a table fixed at compile time, one row for each key with
 * both languages side by side.
 */
#include "i18n/native_texts.hpp"

#include <array>

namespace quillop::i18n {
namespace {

struct NativeText {
  std::string_view key;
  std::string_view english;
  std::string_view chinese;
};

// The size is written out: an eleventh row fails to compile until it is raised, while a size above
// the number of rows leaves rows with an empty key.
constexpr std::array<NativeText, 10> table{{
    {"tray.open", "Open Quillop", "打开 Quillop"},
    {"tray.settings", "Settings", "设置"},
    {"tray.forceWakeLock", "Prevent computer sleep", "阻止电脑睡眠"},
    {"tray.exit", "Quit", "退出"},
    {"notification.sessionCompleteTitle", "Quillop - Task Complete", "Quillop - 任务完成"},
    {"notification.sessionCompleteBody", "Task completed successfully. Review the results.", "任务已顺利完成，请查阅结果"},
    {"notification.sessionStoppedTitle", "Quillop - Task Stopped", "Quillop - 任务已停止"},
    {"notification.sessionStoppedBody", "Task has been stopped. Review the current progress.", "任务已停止，请查阅当前进展"},
    {"notification.sessionErrorTitle", "Quillop - Task Failed", "Quillop - 任务失败"},
    {"notification.sessionErrorBody", "An issue was encountered during execution. Review the details.",
     "执行过程中遇到问题，请查阅详情"},
}};

}  // namespace

std::string_view t(std::string_view key, UiLocale locale) {
  // Takes the first row that matches, so `tray.exit` gives "Quit" for `en_us` and the Chinese text
  // otherwise.
  for (auto const& entry : table)
    if (entry.key == key) return locale == UiLocale::en_us ? entry.english : entry.chinese;
  return key;
}

}  // namespace quillop::i18n
