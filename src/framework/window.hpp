#pragma once

// Windows and their webviews as the framework keeps them. The headless backend has no
// screen: a window is the record of what it was asked to be and to do, which the bridge
// shows through `__shell.windows`. A windowing backend attaches a `WindowDriver` that carries
// the same calls out on the main thread and keeps the record as a mirror of the real window
// (appearance, position, scale, focus), so that any thread reads the state without waiting
// on the main loop. The interface carries no toolkit type.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillop::framework {

struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(Color const&, Color const&) = default;
};

struct LogicalSize {
  double width = 0, height = 0;
};

enum class Appearance { light, dark };

enum class PageLoadStage { started, finished };

struct PhysicalPosition {
  int x = 0, y = 0;
  friend bool operator==(PhysicalPosition const&, PhysicalPosition const&) = default;
};

// A point in logical pixels (physical pixels divided by the scale factor).
struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(LogicalPosition const&, LogicalPosition const&) = default;
};

// Everything a window is given before it is built.
struct WindowAttributes {
  std::string label;
  // The page the webview shows: a path of the application's own pages ("index.html").
  std::string url = "index.html";
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool fullscreen = false;
  bool visible = true;
  bool decorations = true;
  bool centered = false;
  // Where the window's outer frame goes, in logical pixels; none: the system (or `centered`) decides.
  std::optional<LogicalPosition> position;
  bool always_on_top = false;
  bool transparent = false;
  // The system's drop shadow around the frame (a window without decorations draws none on X11).
  bool shadow = true;
  // A popup: no taskbar entry, not focused when shown, kept above its parent.
  bool skip_taskbar = false;
  bool focus_on_show = true;
  std::optional<Color> background_color;
  // Scripts run in the page before its own code, in order, on every page load.
  std::vector<std::string> page_start_scripts;
  // Called on the main thread at the start and the end of each page load.
  std::function<void(std::string const& label, PageLoadStage, std::string const& url)> on_page_load;
  // Called before each navigation; false refuses it.
  std::function<bool(std::string const& url)> on_navigation;
};

// What a windowing backend does for a window's calls. Each is called on any thread, after
// the record has changed; the driver carries it out on the main thread.
class WindowDriver {
 public:
  virtual ~WindowDriver() = default;
  virtual std::expected<void, std::string> show() = 0;
  virtual void hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // Logical pixels: the outer frame's top-left corner, and the inner size.
  virtual std::expected<void, std::string> set_position(LogicalPosition position) = 0;
  virtual std::expected<void, std::string> set_size(LogicalSize size) = 0;
  virtual void set_background_color(Color color) = 0;
  virtual void set_webview_background_color(Color color) = 0;
};

// Thread-safe record of one built window.
class Window {
 public:
  explicit Window(WindowAttributes attributes);

  std::string const& label() const { return attributes_.label; }
  WindowAttributes const& attributes() const { return attributes_; }

  // The system's light or dark appearance, as the backend last read it; the headless
  // backend has none and answers light.
  Appearance appearance() const;

  void set_background_color(Color color);
  void set_webview_background_color(Color color);
  // Fail only when a windowing backend cannot carry them out (the window is gone).
  std::expected<void, std::string> show();
  void hide();
  std::expected<void, std::string> unminimize();
  std::expected<void, std::string> set_focus();
  // Logical pixels; fail only when a windowing backend cannot carry them out.
  std::expected<void, std::string> set_position(LogicalPosition position);
  std::expected<void, std::string> set_size(LogicalSize size);
  // The unread label the window shows for the application (a count such as "7" or "99+");
  // none removes it. Kept on the record (the dock's count goes through `AppBadge`).
  std::expected<void, std::string> set_badge_label(std::optional<std::string> label);

  struct State {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::optional<Color> background_color;
    std::optional<Color> webview_background_color;
    int page_loads = 0;
    Appearance appearance = Appearance::light;
    // The outer frame's top-left corner and the scale, in physical pixels; none headless.
    std::optional<PhysicalPosition> outer_position;
    double scale_factor = 1.0;
    // The last position and inner size asked for, in logical pixels (at first the attributes').
    std::optional<LogicalPosition> position;
    LogicalSize inner_size;
    std::optional<std::string> badge_label;
  };
  State state() const;

  // Records one page load; returns its ordinal (1 for the first).
  int record_page_load();

  // For the backend: attaches the driver that carries the calls out (once, before the window
  // is handed out), and updates the mirror from the real window.
  void attach_driver(std::shared_ptr<WindowDriver> driver);
  void mirror_appearance(Appearance appearance);
  void mirror_geometry(PhysicalPosition outer_position, double scale_factor);
  void mirror_focus(bool focused);
  void mirror_visible(bool visible);

 private:
  std::shared_ptr<WindowDriver> driver() const;

  WindowAttributes const attributes_;
  mutable std::mutex mutex_;
  State state_;
  std::shared_ptr<WindowDriver> driver_;  // guarded by mutex_
};

}  // namespace quillop::framework
