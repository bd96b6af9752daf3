#include "browser/snapshot.hpp"

#include "runtime/oneshot.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace quillop::browser_snapshot {
namespace {

// Plain members, not an `expected`: g++ 12 at -O3 misreads the latter's destruction inside the
// channel's coroutine frame as a free of a non-heap object.
struct Result {
  Png png;
  std::string error;
  bool failed = false;
};

// The sending end shared by the copies of the framework's callback: the first answer goes
// through, and when every copy is dropped unanswered the receiver sees the channel closed.
struct Slot {
  std::mutex mutex;
  std::optional<runtime::OneshotSender<Result>> sender;
};

bool is_engine_text(std::string const& text) {
  return text.starts_with("webview snapshot failed") || text == "PNG encoding failed";
}

}  // namespace

boost::asio::awaitable<std::expected<Png, std::string>> capture_png(framework::AppHandle app, std::string label) {
  auto channel = runtime::oneshot<Result>();
  auto receiver = std::move(channel.second);
  auto slot = std::make_shared<Slot>();
  slot->sender.emplace(std::move(channel.first));
  framework::SnapshotDone done = [slot](std::expected<std::vector<unsigned char>, std::string> result) {
    std::optional<runtime::OneshotSender<Result>> taken;
    {
      std::lock_guard lock(slot->mutex);
      taken.swap(slot->sender);
    }
    if (!taken) return;
    Result outcome;
    if (result) {
      outcome.png = std::move(*result);
    } else {
      outcome.failed = true;
      outcome.error = is_engine_text(result.error()) ? result.error() : "with_webview failed: " + result.error();
    }
    (void)std::move(*taken).send(std::move(outcome));
  };
  if (auto child = app.webview(label)) {
    child->snapshot_png(std::move(done));
  } else if (app.window(label)) {
    app.snapshot_window_png(label, std::move(done));
  } else {
    done(std::unexpected(fmt::format("no webview labelled `{}`", label)));
  }
  // Only the callback's copies hold the sender now.
  slot.reset();
  auto answer = co_await receiver.recv();
  if (!answer) co_return std::unexpected(std::string("screenshot channel closed before completion"));
  if (answer->failed) co_return std::unexpected(std::move(answer->error));
  co_return std::move(answer->png);
}

std::expected<std::filesystem::path, std::string> save_screenshot(std::filesystem::path const& folder,
                                                                  std::int64_t epoch_ms, Png const& png) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("failed to create screenshot dir: " + ec.message());
  std::string const stem = fmt::format("screenshot-{}", epoch_ms < 0 ? 0 : epoch_ms);
  for (unsigned attempt = 0;; ++attempt) {
    auto path = folder / (attempt == 0 ? stem + ".png" : fmt::format("{}-{}.png", stem, attempt));
    // Exclusive: a second picture of the same millisecond never replaces the first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string("failed to write screenshot: ") + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < png.size()) {
      auto n = ::write(fd, png.data() + written, png.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        int const error = errno;
        ::close(fd);
        return std::unexpected(std::string("failed to write screenshot: ") + std::strerror(error));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string("failed to write screenshot: ") + std::strerror(errno));
    return path;
  }
}

}  // namespace quillop::browser_snapshot
