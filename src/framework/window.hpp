#pragma once

// Windows and their webviews as the framework keeps them. The headless backend has no
// screen: a window is the record of what it was asked to be and to do, which the bridge
// shows through `__shell.windows`. The interface carries no toolkit type, so a windowing
// backend can implement the same calls.

#include <cstdint>
#include <functional>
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
  std::optional<Color> background_color;
  // Scripts run in the page before its own code, in order, on every page load.
  std::vector<std::string> page_start_scripts;
  // Called on the main thread at the start and the end of each page load.
  std::function<void(std::string const& label, PageLoadStage, std::string const& url)> on_page_load;
  // Called before each navigation; false refuses it.
  std::function<bool(std::string const& url)> on_navigation;
};

// Thread-safe record of one built window.
class Window {
 public:
  explicit Window(WindowAttributes attributes);

  std::string const& label() const { return attributes_.label; }
  WindowAttributes const& attributes() const { return attributes_; }

  // The system's light or dark appearance; the headless backend has none and answers light.
  Appearance appearance() const { return Appearance::light; }

  void set_background_color(Color color);
  void set_webview_background_color(Color color);
  void show();
  void hide();
  void unminimize();
  void set_focus();

  struct State {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::optional<Color> background_color;
    std::optional<Color> webview_background_color;
    int page_loads = 0;
  };
  State state() const;

  // Records one page load; returns its ordinal (1 for the first).
  int record_page_load();

 private:
  WindowAttributes const attributes_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace quillop::framework
