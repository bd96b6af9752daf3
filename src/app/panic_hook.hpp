#pragma once

// The panic hook: on an uncaught exception (std::terminate) and on a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) it writes a report "panic-<pid>-<YYYYmmdd-HHMMSS.mmm>.log"
// into the logs folder, says so on standard error followed by the report, and then lets the
// previously installed handling run. It takes no lock and never fails on its own: a folder
// or file that cannot be written only loses the file.

#include <filesystem>
#include <optional>

namespace quillop::app::panic_hook {

// Installs the hook for the life of the process; `logs_folder` is created when a report is
// written. Call once, first thing, on the main thread.
void install(std::filesystem::path const& logs_folder);

// The logs folder of the report: `~/.quillop/logs`, or "." without a home folder.
std::filesystem::path default_logs_folder();

}  // namespace quillop::app::panic_hook
