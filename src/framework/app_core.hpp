#pragma once

// The shared state behind `App` and every `AppHandle`. Internal to the framework.

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/command.hpp"
#include "framework/main_loop.hpp"

#include <mutex>

namespace quillop::framework {

class AppCore {
 public:
  PackageInfo package;
  std::filesystem::path log_folder;
  std::filesystem::path bridge_folder;
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  Timings timings;
  BackendKind backend_kind = BackendKind::headless;
  WebStorage web;
  std::unique_ptr<Backend> backend;
  MainLoop loop;
  std::shared_ptr<ManagedState> state;
  EventHub events;
  RunningCommands commands;

  Builder::MenuHandler menu_handler;
  Builder::WindowEventHandler window_event_handler;
  Builder::WebContentTerminated web_content_terminated;
  InvokeHandler invoke_handler;
  // Constant after the build; a plain function, so it is never cleared.
  InPlaceHandler in_place_handler = nullptr;
  std::vector<std::pair<std::string, Builder::UriSchemeHandler>> schemes;
  App::RunEventHandler run_event_handler;

  std::mutex mutex;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<Webview>> webviews;
  std::optional<Menu> menu;
  std::optional<TrayIcon> tray;
  bool exit_accepted = false;
  int exit_code = 0;
};

}  // namespace quillop::framework
