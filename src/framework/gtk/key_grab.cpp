#include "framework/gtk/key_grab.hpp"

#include "framework/accelerator.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace quillop::framework::gtk {
namespace {

// X key names for the names accelerators use where they differ.
std::string keysym_name(std::string const& key) {
  if (key == "space") return "space";
  if (key == "enter") return "Return";
  if (key == "esc" || key == "escape") return "Escape";
  if (key == "up") return "Up";
  if (key == "down") return "Down";
  if (key == "left") return "Left";
  if (key == "right") return "Right";
  if (key == "tab") return "Tab";
  if (key == "backspace") return "BackSpace";
  if (key == "delete") return "Delete";
  if (key == "+" || key == "plus") return "plus";
  if (key.size() > 1 && key[0] == 'f') return "F" + key.substr(1);
  return key;
}

class X11KeyGrabber final : public KeyGrabber {
 public:
  X11KeyGrabber() {
    // A display of another kind has no keys to grab: every grab then fails.
    auto* default_display = gdk_display_get_default();
    if (!default_display || !GDK_IS_X11_DISPLAY(default_display)) return;
    display_ = gdk_x11_get_default_xdisplay();
    root_ = DefaultRootWindow(display_);
    gdk_window_add_filter(nullptr, &X11KeyGrabber::filter, this);
  }
  ~X11KeyGrabber() override {
    if (!display_) return;
    ungrab_all();
    gdk_window_remove_filter(nullptr, &X11KeyGrabber::filter, this);
  }

  std::expected<void, std::string> grab(std::string const& accelerator, ShortcutHandler handler) override {
    if (!display_) return std::unexpected(std::string("no X11 display"));
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    KeySym symbol = XStringToKeysym(keysym_name(parsed->key).c_str());
    if (symbol == NoSymbol) return std::unexpected(fmt::format("the shortcut `{}` names a key X does not know", accelerator));
    KeyCode code = XKeysymToKeycode(display_, symbol);
    if (code == 0) return std::unexpected(fmt::format("the keyboard has no key for the shortcut `{}`", accelerator));
    unsigned modifiers = modifiers_of(*parsed);
    // Two registrations may name one combination ("Cmd+M" and "Ctrl+M" both grab Control+M):
    // the key is grabbed once and let go with the last of them.
    if (holds(code, modifiers)) {
      grabs_.push_back({code, modifiers, std::move(handler), false});
      return {};
    }
    auto* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : lock_variants())
      XGrabKey(display_, code, modifiers | variant, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      for (unsigned variant : lock_variants()) XUngrabKey(display_, code, modifiers | variant, root_);
      XSync(display_, False);
      return std::unexpected(fmt::format("the shortcut `{}` is taken by another program", accelerator));
    }
    grabs_.push_back({code, modifiers, std::move(handler), false});
    return {};
  }

  void ungrab(std::string const& accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed || !display_) return;
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name(parsed->key).c_str()));
    unsigned modifiers = modifiers_of(*parsed);
    auto found = std::find_if(grabs_.begin(), grabs_.end(),
                              [&](Grab const& grab) { return grab.code == code && grab.modifiers == modifiers; });
    if (found == grabs_.end()) return;
    grabs_.erase(found);
    if (holds(code, modifiers)) return;
    for (unsigned variant : lock_variants()) XUngrabKey(display_, code, modifiers | variant, root_);
    XSync(display_, False);
  }

  void ungrab_all() override {
    if (!display_) return;
    for (auto const& grab : grabs_)
      for (unsigned variant : lock_variants()) XUngrabKey(display_, grab.code, grab.modifiers | variant, root_);
    if (!grabs_.empty()) XSync(display_, False);
    grabs_.clear();
  }

 private:
  struct Grab {
    KeyCode code;
    unsigned modifiers;
    ShortcutHandler handler;
    bool down = false;
  };

  bool holds(KeyCode code, unsigned modifiers) const {
    return std::any_of(grabs_.begin(), grabs_.end(),
                       [&](Grab const& grab) { return grab.code == code && grab.modifiers == modifiers; });
  }

  static unsigned modifiers_of(Accelerator const& parsed) {
    return (parsed.control ? ControlMask : 0u) | (parsed.shift ? ShiftMask : 0u) | (parsed.alt ? Mod1Mask : 0u) |
           (parsed.super ? Mod4Mask : 0u);
  }

  // Caps Lock is LockMask; Num Lock is Mod2 on every common layout.
  static std::vector<unsigned> lock_variants() { return {0u, LockMask, Mod2Mask, LockMask | Mod2Mask}; }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11KeyGrabber*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    unsigned const relevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
    for (auto& grab : self->grabs_) {
      if (grab.code != event->xkey.keycode) continue;
      if (event->type == KeyPress) {
        if ((event->xkey.state & relevant) != grab.modifiers) continue;
        grab.down = true;
        if (grab.handler) grab.handler(ShortcutPhase::pressed);
        return GDK_FILTER_REMOVE;
      }
      // The modifiers may be let go first, so the release is known by its key alone.
      if (!grab.down) continue;
      grab.down = false;
      if (grab.handler) grab.handler(ShortcutPhase::released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  Display* display_ = nullptr;
  ::Window root_ = 0;
  std::vector<Grab> grabs_;
};

}  // namespace

std::shared_ptr<KeyGrabber> make_key_grabber() { return std::make_shared<X11KeyGrabber>(); }

}  // namespace quillop::framework::gtk
