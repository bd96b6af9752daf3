/*
 * Turns a crash into one text line and hands it to a single report writer, which sends it with a
 * backtrace to a file and to standard error. Install prepares the folder text, the UTC offset and
 * the records of the earlier handlers; the handlers only read them. Terminate and signal handling
 * are two entry points, and an uncaught exception normally passes through both, because it ends in
 * SIGABRT. A per-thread flag keeps that to one report.
 */
#include "identity/data_folder.hpp"
#include "app/panic_hook.hpp"

#include "app/app_lock.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

namespace quillop::app::panic_hook {
namespace {

// Everything the handlers use is prepared at install time: they run where allocation may
// not be safe.
char logs_folder_text[4096];
// Null when no handler was set before; on_terminate then goes straight to abort.
std::terminate_handler previous_terminate = nullptr;
// A signal's position here is also the index of its saved action in `previous_actions`.
constexpr std::array fatal_signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous_actions[fatal_signals.size()];
// Per thread, because abort raises SIGABRT on the thread that calls it; an abort on another thread
// still gets its own report.
thread_local bool terminating = false;
// The local time's offset from UTC, taken at install: the time-zone functions may allocate,
// which a signal handler must not do.
long utc_offset_seconds = 0;

// Month and day count from 1.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

// The civil date of a day count since 1970-01-01 (H. Hinnant's days-to-civil).
LocalTime local_time(time_t seconds) {
  long long local = static_cast<long long>(seconds) + utc_offset_seconds;
  // Rounds down for times before 1970 too: local = -1 gives (-1 - 86399) / 86400 = -1, and the
  // rest is 86399, which is 23:59:59 of the day before.
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long rest = local - days * 86400;
  // Moves day 0 to 1 March of year 0, so a leap day falls at the end of a counted year and each
  // era of 400 years has 146097 days. For 1970-01-01, days becomes 719468, era 4 and day_of_era
  // 135080.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long day_of_era = days - era * 146097;
  // Takes the leap days out before dividing by 365, which keeps the result within 0 to 399:
  // (135080 - 92 + 3 - 0) / 365 = 369.
  long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, and 153 days per five months reproduces their lengths:
  // day_of_year 306 gives index 10, then day 306 - 306 + 1 = 1 and month 10 - 9 = 1.
  long long month_index = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February belong to the counted year that began the March before, hence the extra
  // one: 369 + 4 * 400 + 1 = 1970.
  int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
}

// Answers literals only, so the signal handler can call it without allocating.
char const* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// Goes on after a partial write until the whole text is out. A negative descriptor or a write that
// makes no progress ends it silently.
void write_text(int fd, char const* text) {
  if (fd < 0) return;
  auto length = std::strlen(text);
  while (length > 0) {
    auto n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Cuts a private copy at each slash to create the parents first: "/a/b/c" makes "/a", "/a/b" and
// "/a/b/c". The results of mkdir are ignored, since a folder that already exists also reports an
// error.
void make_folders(char const* folder) {
  char path[sizeof logs_folder_text];
  std::snprintf(path, sizeof path, "%s", folder);
  // Starts after the first character, so a leading slash is not cut down to an empty path.
  for (char* cursor = path + 1; *cursor; ++cursor) {
    if (*cursor != '/') continue;
    *cursor = '\0';
    ::mkdir(path, 0777);
    *cursor = '/';
  }
  ::mkdir(path, 0777);
}

// RFC 3339 with the fewest fraction digits (0, 3, 6 or 9) that show the time exactly.
void rfc3339(timespec now, char* out, std::size_t size) {
  auto local = local_time(now.tv_sec);
  char base[48];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  char fraction[32] = "";
  long ns = now.tv_nsec;
  // The first exact unit wins: 120'000'000 ns gives ".120", 2'000 gives ".000002" and 1'500 gives
  // ".000001500".
  if (ns == 0) fraction[0] = '\0';
  else if (ns % 1'000'000 == 0) std::snprintf(fraction, sizeof fraction, ".%03ld", ns / 1'000'000);
  else if (ns % 1'000 == 0) std::snprintf(fraction, sizeof fraction, ".%06ld", ns / 1'000);
  else std::snprintf(fraction, sizeof fraction, ".%09ld", ns);
  long offset = utc_offset_seconds;
  // The sign is split off before dividing, so the minutes never come out negative: -12600 becomes
  // '-' and 12600, printed as -03:30.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(out, size, "%s%s%c%02ld:%02ld", base, fraction, sign, offset / 3600, (offset % 3600) / 60);
}

void write_report(char const* info) {
  void* frames[128];
  // Collects bare addresses, at most 128 frames. They are turned into text by
  // backtrace_symbols_fd, which writes straight to a descriptor and, unlike backtrace_symbols,
  // does not allocate.
  int depth = ::backtrace(frames, 128);

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  auto local = local_time(now.tv_sec);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  // The file name needs 41 characters at most with a ten-digit process id and a four-digit year,
  // so 96 leaves room to spare.
  char path[sizeof logs_folder_text + 96];
  std::snprintf(path, sizeof path, "%s/panic-%d-%s.%03ld.log", logs_folder_text, static_cast<int>(::getpid()), stamp,
                now.tv_nsec / 1'000'000);

  // Read a second time, so TIME can be slightly later than the stamp in the file name.
  clock_gettime(CLOCK_REALTIME, &now);
  char time_text[160];
  rfc3339(now, time_text, sizeof time_text);
  // Holds the longest text a caller passes, 1023 characters, together with the fixed lines around
  // it.
  char header[2048];
  std::snprintf(header, sizeof header, "TIME: %s\nPID: %d\nINFO: %s\nLOCATION: <unknown>\n\nBACKTRACE:\n", time_text,
                static_cast<int>(::getpid()), info);

  make_folders(logs_folder_text);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    write_text(fd, header);
    ::backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
    write_text(STDERR_FILENO, "[PANIC-HOOK] wrote ");
    write_text(STDERR_FILENO, path);
    write_text(STDERR_FILENO, "\n");
  }
  write_text(STDERR_FILENO, header);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

void on_terminate() {
  // Set before anything else, so the SIGABRT that follows on this thread finds it.
  terminating = true;
  char info[1024] = "terminate called without an active exception";
  // Throwing the exception again is the way to learn its type; both kinds are caught here. Without
  // a current exception the text preset above stays.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (std::exception const& error) {
      std::snprintf(info, sizeof info, "terminate called after throwing an exception: %s", error.what());
    } catch (...) {
      std::snprintf(info, sizeof info, "terminate called after throwing a non-standard exception");
    }
  }
  write_report(info);
  // An earlier handler is expected not to return; the abort below covers a null one and one that
  // does return.
  if (previous_terminate) previous_terminate();
  std::abort();
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  std::size_t index = 0;
  while (index < fatal_signals.size() && fatal_signals[index] != signal_number) ++index;
  // The abort that ends an uncaught exception already has its report.
  if (!(terminating && signal_number == SIGABRT)) {
    char text[256];
    std::snprintf(text, sizeof text, "fatal signal %d (%s) at address %p", signal_number, signal_name(signal_number),
                  info ? info->si_addr : nullptr);
    write_report(text);
  }
  // A signal outside the table has no saved action to go on to.
  if (index == fatal_signals.size()) return;
  auto const& previous = previous_actions[index];
  // A three-argument handler is called directly so that it gets the original details and context,
  // which a new raise would replace. Its action is put back first, so a repeat of the signal goes
  // to it and not here.
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    sigaction(signal_number, &previous, nullptr);
    previous.sa_sigaction(signal_number, info, context);
    return;
  }
  // Restore what ran before and raise again: the signal is blocked inside this handler, so
  // it arrives as soon as the handler returns.
  sigaction(signal_number, &previous, nullptr);
  // Raising an ignored signal would have no effect.
  if (previous.sa_handler == SIG_IGN) return;
  ::raise(signal_number);
}

}  // namespace

std::filesystem::path default_logs_folder() {
  if (auto data = identity::quillop_data_dir()) return *data / "logs";
  return ".";
}

void install(std::filesystem::path const& logs_folder) {
  // A folder text longer than 4095 characters is cut, and the result is always terminated.
  std::snprintf(logs_folder_text, sizeof logs_folder_text, "%s", logs_folder.c_str());
  time_t now = ::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  utc_offset_seconds = local.tm_gmtoff;
  // The first backtrace loads the unwinder, which allocates; do it now, not in a crash.
  void* warm_up[4];
  ::backtrace(warm_up, 4);
  // From here on a handler can run, so the folder text, offset and unwinder must be ready above.
  previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t index = 0; index < fatal_signals.size(); ++index) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    // Adds no other signals to those blocked during the handler; the handled one is blocked by
    // default.
    sigemptyset(&action.sa_mask);
    sigaction(fatal_signals[index], &action, &previous_actions[index]);
  }
}

}  // namespace quillop::app::panic_hook
