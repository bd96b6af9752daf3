#pragma once

// The `__shell.*` controls: commands that act on the headless stand-in itself, for tests and
// scripts. They take their arguments as the application's commands do and answer through
// the same resolver:
//
//   __shell.windows                          the window records (positions: `position` in
//                                            logical, `outerPosition` in physical pixels)
//   __shell.window_close {"label"}           a close request of that window
//   __shell.window_open {"label"}            a window of that label on the default page
//   __shell.window_focus {"label","focused"} that window gained (true) or lost the focus
//   __shell.window_geometry {"label","x","y","scale"}
//                                            that window's outer frame now sits at physical
//                                            (x, y) on a display of that scale
//   __shell.tray                             {"items","title"}: the tray menu's items with
//                                            their texts and check marks, and the text beside
//                                            the icon; null without a tray
//   __shell.tray_click {"id"}                a choice of that tray menu item
//   __shell.menu_click {"id"}                a choice of that application menu item
//   __shell.listen_emit {"event","payload"}  an event sent by the interface
//   __shell.notifications                    the notifications asked for
//   __shell.eval {"label","script"}          the script, an async function's body, run in
//                                            that window's page; answers its JSON result
//                                            (the headless backend runs no scripts)
//   __shell.badge                            {"count","trayTitle","changes"}: the launcher
//                                            count, the text beside the tray icon and the
//                                            recorded count changes
//   __shell.global_shortcut_press {"accelerator"}
//                                            a press and release of that registered global
//                                            shortcut; fails unless it is registered
//   __shell.webviews                         the child webview records: label, parent, url,
//                                            bounds, visible, userAgent, pageStartScripts,
//                                            evaluations, zoom, pageLoads, reloads
//   __shell.quit                             an exit request with code 0
//   __shell.uri_request {"url","method"?,"headers"?:[[name,value]]}
//                                            a request of the webview for a custom-scheme
//                                            URL, answered {"status","headers","body"} with
//                                            the body in base64

#include "framework/app.hpp"

namespace quillop::framework {

// Whether `command` names a `__shell.` control.
bool is_shell_control(std::string_view command);

// Handles `invocation` when its command is a `__shell.` control and returns true; returns
// false, leaving it untouched, otherwise. Runs on the main loop.
bool handle_shell_control(AppHandle const& app, Invocation& invocation);

}  // namespace quillop::framework
