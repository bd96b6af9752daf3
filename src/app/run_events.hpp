#pragma once

// Run events and the ordered shutdown. The shutdown runs once per process: the exit path and
// the main window's destruction path both claim the root's shutdown flag, and only the first
// claim first cancels every running command body (their next check between items ends
// them, and a call that comes later is refused), then stops the services, in the reverse of
// their start order; each stop logs and absorbs its own failures, and the exit is never
// cancelled.

#include "framework/app.hpp"
#include "framework/single_instance.hpp"
#include "app/services.hpp"


namespace quillop::app {

// Exit requested: the ordered shutdown; reopen: shows the main window. Main thread.
void handle_run_event(framework::AppHandle const& app, framework::RunEvent& event, Services& root);

// Window events. A close request of any window but a popup ("ui-popup-…") is refused and
// handed to the interface ("window:close-requested"). A focus change of "main" or an "fb-"
// window is logged; "fb-companion"'s also goes to the interface ("fb:native-focus"). The
// popup's destruction tells the main window. The main window's destruction path: when it
// claims the flag first it stops the services the abrupt way (`ExitPath::window_destroyed`):
// without the clean-exit record, the scheduler's orderly end and the wait for process
// groups. Running command bodies are cancelled here too. Main thread.
void handle_window_event(framework::AppHandle const& app, framework::WindowEvent& event, Services& root);

// A later launch of the application: shows the main window.
void on_single_instance_activation(framework::AppHandle const& app, framework::Activation const& activation);

}  // namespace quillop::app
