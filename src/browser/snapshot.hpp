#pragma once

// The one routine that turns a webview into a picture: the visible region as PNG bytes,
// through the framework's engine snapshot. It waits on a one-shot channel and holds no thread;
// the engine answers on the main thread and the PNG is encoded on the blocking pool.

#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillop::browser_snapshot {

using Png = std::vector<unsigned char>;

// The webview labelled `label`: a child webview, else a window's own. Fails with "with_webview
// failed: <framework text>" when it cannot be reached (none by that label, closed, closed
// during the snapshot), "webview snapshot failed <engine message>", "PNG encoding failed", or
// "screenshot channel closed before completion" when the answer is dropped unsent. No time-out.
boost::asio::awaitable<std::expected<Png, std::string>> capture_png(framework::AppHandle app, std::string label);

// Writes `png` to a new file "screenshot-<ms>.png" in `folder` (made with its parents),
// never over an existing one: on a clash "-1", "-2", … go before ".png". Answers the path;
// fails with "failed to create screenshot dir: <why>" or "failed to write screenshot: <why>".
// Blocks on the file system.
std::expected<std::filesystem::path, std::string> save_screenshot(std::filesystem::path const& folder,
                                                                  std::int64_t epoch_ms, Png const& png);

}  // namespace quillop::browser_snapshot
