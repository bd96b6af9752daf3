#pragma once

// The gtk backend's child webviews: each a WebKitGTK view laid over a window's own webview
// in the window's overlay, at the record's logical rectangle. They share the windows' web
// context (the disk cache, the sandbox) but not their content manager: no script message
// handler and no bridge object, so their pages have no IPC rights. Main thread only, except
// where it says otherwise.

#include "framework/webview.hpp"

#include <map>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quillop::framework {
class AppCore;
}
namespace quillop::runtime {
class Runtime;
}

namespace quillop::framework::gtk {

class ChildWebviews {
 public:
  explicit ChildWebviews(AppCore& core);
  ~ChildWebviews();
  ChildWebviews(ChildWebviews const&) = delete;
  ChildWebviews& operator=(ChildWebviews const&) = delete;

  void set_context(WebKitWebContext* context) { context_ = context; }

  // The layer a window's content goes in: an overlay holding `main_view`, over which the
  // window's child webviews lie. Owned by the widget tree it is added to.
  static GtkWidget* make_layer(GtkWidget* main_view);

  // Any thread: attaches the driver that carries the record's calls to the main thread.
  void prepare(Webview& record);
  // Builds the view in `layer` (the parent window's, from `make_layer`) and loads its page;
  // without a layer (the parent is gone) the record is closed.
  void open(std::shared_ptr<Webview> const& record, GtkWidget* layer);
  void close(std::string const& label);
  void close_children_of(std::string const& window_label);
  void close_all();

  WebKitWebView* view(std::string const& label) const;

  struct Native;

 private:
  AppCore& core_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Native>> children_;

  friend struct ChildDriverAccess;
};

// A PNG of what `view` shows now (a window's own webview, say), answered once from any
// thread; a view that goes first answers that `label` is closed. Main thread.
void snapshot_view_png(WebKitWebView* view, runtime::Runtime* runtime, std::string label, SnapshotDone done);

}  // namespace quillop::framework::gtk
