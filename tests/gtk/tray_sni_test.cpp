/*
 * Runs a StatusNotifierItem on a private session bus and checks what a desktop would see of it:
 * its registration, properties, signals, menu layout and clicks. The item lives on the context
 * thread app_, while the test thread plays the desktop through desktop_, so changes to the item go
 * through app_.run and their effects are awaited with wait_until. Menu answers are flattened into
 * Row lists that can be compared whole. Clicks and menu choices come back through callbacks that
 * fill two lists under mutex_.
 */
#include "framework/gtk/tray_sni.hpp"

#include "gtk/fake_desktop_bus.hpp"
#include "gtk/png_encoder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillop::framework::gtk {
namespace {

using test_support::ContextThread;
using test_support::FakeDesktopBus;
using test_support::PrivateSessionBus;
using test_support::Variant;
using test_support::wait_until;

constexpr char const* item_interface = "org.kde.StatusNotifierItem";
constexpr char const* menu_interface = "com.canonical.dbusmenu";

// One row of a GetLayout answer, flattened.
struct Row {
  // These defaults stand for properties that an answer leaves out: -1 means no check mark state
  // was sent, and an item counts as enabled unless told otherwise.
  std::int32_t id = 0;
  std::int32_t parent = 0;
  std::string type;
  std::string label;
  std::string toggle_type;
  std::int32_t toggle_state = -1;
  bool enabled = true;
  friend bool operator==(Row const&, Row const&) = default;
};

// Builds an expected row. It has no argument for enabled, so a comparison also demands that the
// item is enabled.
Row row(std::int32_t id, std::int32_t parent, std::string label = "", std::string type = "",
        std::string toggle_type = "", std::int32_t toggle_state = -1) {
  Row out;
  out.id = id;
  out.parent = parent;
  out.label = std::move(label);
  out.type = std::move(type);
  out.toggle_type = std::move(toggle_type);
  out.toggle_state = toggle_state;
  return out;
}

// GoogleTest prints rows with this when a comparison fails.
std::ostream& operator<<(std::ostream& out, Row const& row) {
  return out << "{" << row.id << " in " << row.parent << " " << row.type << " '" << row.label
             << "' " << row.toggle_type << "=" << row.toggle_state
             << (row.enabled ? "" : " disabled") << "}";
}

// A property that is absent, or has another type, leaves the row's field as it was. The &s format
// lends a pointer into the variant, and the assignment copies the text before the variant goes
// away.
void read_properties(GVariant* properties, Row& row) {
  char const* text = nullptr;
  if (g_variant_lookup(properties, "type", "&s", &text)) row.type = text;
  if (g_variant_lookup(properties, "label", "&s", &text)) row.label = text;
  if (g_variant_lookup(properties, "toggle-type", "&s", &text)) row.toggle_type = text;
  g_variant_lookup(properties, "toggle-state", "i", &row.toggle_state);
  // The b format writes a gboolean, which is wider than bool, so the value can't be read straight
  // into the row.
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) row.enabled = enabled;
}

// Adds an item before its children, depth first, so rows come in menu order. Each child gets the
// id of the item above it as its parent.
void flatten(GVariant* layout, std::int32_t parent, std::vector<Row>& rows) {
  Row row;
  row.parent = parent;
  GVariant* properties = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(i@a{sv}av)", &row.id, &properties, &children);
  read_properties(properties, row);
  // The @ in the format handed over a reference, which has to be given back here. The child in the
  // loop below needs no unref, since g_variant_iter_loop releases it on each step.
  g_variant_unref(properties);
  rows.push_back(row);
  GVariant* child = nullptr;
  while (g_variant_iter_loop(children, "v", &child)) flatten(child, row.id, rows);
  g_variant_iter_free(children);
}

// The tray menu the application builds.
struct AppMenu {
  // The handles are kept so a test can change an item after its menu has been handed over. In the
  // layout these entries get the ids 1, 2, 4 and 6, because the separators take 3 and 5.
  MenuItemHandle open = MenuItem::item("open", "Open Quillop");
  MenuItemHandle settings = MenuItem::item("settings", "Settings");
  MenuItemHandle wake = MenuItem::check("force_wake_lock", "Prevent computer sleep", true);
  MenuItemHandle exit = MenuItem::item("exit", "Quit");
  Menu menu() const {
    return Menu{
        .submenus = {},
        .items = {open, settings, MenuItem::separator(), wake, MenuItem::separator(), exit}};
  }
};

// Two pixels, opaque red and half-transparent blue, are enough to show a wrong byte order.
std::vector<unsigned char> small_icon() {
  auto picture = test_support::png_picture(2, 1, 6);
  picture.samples = {255, 0, 0, 255, 0, 0, 255, 128};
  return test_support::encode_png(picture);
}

// Holds one item under test with the bus, the desktop side and the application's thread. A test
// may start the watcher before or after create, which is what the registration tests vary.
class TraySni : public ::testing::Test {
 protected:
  void SetUp() override {
    app_connection_ = bus_.connect();
    ASSERT_NE(app_connection_, nullptr);
  }

  // The item goes first and on its own thread, while its connection still works. Closing the
  // connection comes next, and one empty task passes through the context thread before the
  // reference is dropped.
  void TearDown() override {
    app_.run([this] { item_.reset(); });
    if (app_connection_) {
      g_dbus_connection_close_sync(app_connection_, nullptr, nullptr);
      app_.run([] {});
      g_object_unref(app_connection_);
    }
  }

  // An empty menu is replaced by the application's menu, so a test that passes none gets the six
  // usual entries.
  void create(bool menu_on_left_click = false, std::vector<unsigned char> icon = small_icon(),
              Menu menu = {}) {
    if (menu.items.empty() && menu.submenus.empty()) menu = app_menu_.menu();
    app_.run([&] {
      // The post function runs its work at once on the calling thread, so the two handlers can run
      // outside the test thread and must take the lock.
      auto made = StatusNotifierItem::create({
          .connection = app_connection_,
          .context = app_.context(),
          .id = "quillop",
          .title = "Quillop",
          .icon_png = std::move(icon),
          .tooltip = "Quillop",
          .menu_on_left_click = menu_on_left_click,
          .menu = std::move(menu),
          .instance = 1,
          .post = [](std::function<void()> work) { work(); },
          .on_menu_item =
              [this](std::string const& id) {
                std::lock_guard lock(mutex_);
                chosen_.push_back(id);
              },
          .on_click =
              [this](TrayClick click) {
                std::lock_guard lock(mutex_);
                clicks_.push_back(click);
              },
      });
      ASSERT_TRUE(made) << made.error();
      item_ = std::move(*made);
    });
    // A failed assertion inside the lambda leaves only the lambda, so the item is checked again
    // here before it is used.
    ASSERT_TRUE(item_);
    // The item is usable once it owns its name.
    ASSERT_TRUE(wait_until([&] { return name_has_owner(item_->bus_name()); }));
  }

  // Asks the bus itself rather than the item. A failed call counts as no owner, so a wait on it
  // goes on.
  bool name_has_owner(std::string const& name) {
    auto reply =
        desktop_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", name.c_str()));
    return reply && g_variant_get_boolean(reply->child(0).get());
  }

  // Depth -1 asks for the whole subtree and the empty name list for all properties. The first row
  // always gets parent -1, even when the subtree starts below the root. A failed call is reported
  // and gives no rows.
  std::vector<Row> layout(std::int32_t parent = 0, std::int32_t depth = -1) {
    auto reply =
        desktop_.call(item_->bus_name(), "/MenuBar", menu_interface, "GetLayout",
                      g_variant_new("(ii@as)", parent, depth, g_variant_new_strv(nullptr, 0)));
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    std::vector<Row> rows;
    flatten(reply->child(1).get(), -1, rows);
    return rows;
  }

  // The revision is the first part of the GetLayout answer; depth 0 keeps the rest down to the
  // root. 0 stands for a failed call, as the tests expect real revisions from 1 on.
  std::uint32_t revision() {
    auto reply = desktop_.call(item_->bus_name(), "/MenuBar", menu_interface, "GetLayout",
                               g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)));
    return reply ? g_variant_get_uint32(reply->child(0).get()) : 0;
  }

  std::expected<Variant, std::string> item_property(char const* name) {
    return desktop_.get_property(item_->bus_name(), "/StatusNotifierItem", item_interface, name);
  }

  // Sends an event with a data value and timestamp of 0. The result tells whether the call was
  // answered, not whether anything was chosen.
  std::expected<Variant, std::string> send_event(std::int32_t id, char const* event) {
    return desktop_.call(item_->bus_name(), "/MenuBar", menu_interface, "Event",
                         g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
  }

  // Returns a copy made under the lock, so the caller can compare it while the handler adds more.
  std::vector<std::string> chosen() {
    std::lock_guard lock(mutex_);
    return chosen_;
  }
  std::vector<TrayClick> clicks() {
    std::lock_guard lock(mutex_);
    return clicks_;
  }

  // Must be declared before desktop_, which is built from it; members are destroyed in reverse, so
  // the bus outlasts the fake desktop.
  PrivateSessionBus bus_;
  FakeDesktopBus desktop_{bus_};
  ContextThread app_;
  GDBusConnection* app_connection_ = nullptr;
  std::unique_ptr<StatusNotifierItem> item_;
  AppMenu app_menu_;
  // Guards chosen_ and clicks_, which the handlers fill and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> chosen_;
  std::vector<TrayClick> clicks_;
};

TEST_F(TraySni, registers_its_bus_name_with_a_watcher_that_is_already_there) {
  desktop_.start_watcher();
  create();
  // The name ends in the process id and the instance number, which create sets to 1.
  EXPECT_EQ(item_->bus_name(), "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  ASSERT_TRUE(wait_until([&] { return desktop_.registrations().size() == 1; }));
  auto registration = desktop_.registrations().front();
  EXPECT_EQ(registration.service, item_->bus_name());
  EXPECT_EQ(registration.sender, g_dbus_connection_get_unique_name(app_connection_));
  // The item's own count may lag behind the watcher's record, so it gets a wait of its own.
  ASSERT_TRUE(wait_until([&] { return item_->registrations() == 1; }));
}

TEST_F(TraySni, registers_again_each_time_a_watcher_appears) {
  create();
  // No watcher yet: the item is exported and waits.
  auto early = item_property("Id");
  ASSERT_TRUE(early) << early.error();
  EXPECT_TRUE(desktop_.registrations().empty());

  desktop_.start_watcher();
  ASSERT_TRUE(wait_until([&] { return desktop_.registrations().size() == 1; }));
  // The fake desktop keeps earlier registrations when its watcher stops, so the second one brings
  // the list to two.
  desktop_.stop_watcher();
  desktop_.start_watcher();
  ASSERT_TRUE(wait_until([&] { return desktop_.registrations().size() == 2; }));
  for (auto const& registration : desktop_.registrations())
    EXPECT_EQ(registration.service, item_->bus_name());
}

TEST_F(TraySni, shows_the_icon_as_argb_rows_in_network_byte_order_with_its_tooltip) {
  create();
  auto pixmaps = item_property("IconPixmap");
  ASSERT_TRUE(pixmaps) << pixmaps.error();
  // The property is a list of pictures, each with width, height and bytes.
  ASSERT_EQ(g_variant_n_children(pixmaps->get()), 1u);
  auto entry = pixmaps->child(0);
  EXPECT_EQ(g_variant_get_int32(entry.child(0).get()), 2);
  EXPECT_EQ(g_variant_get_int32(entry.child(1).get()), 1);
  gsize size = 0;
  auto const* bytes =
      static_cast<unsigned char const*>(g_variant_get_fixed_array(entry.child(2).get(), &size, 1));
  std::vector<unsigned char> argb(bytes, bytes + size);
  // RGBA (255,0,0,255) and (0,0,255,128) become A,R,G,B.
  EXPECT_EQ(argb, (std::vector<unsigned char>{255, 255, 0, 0, 128, 0, 0, 255}));

  auto tooltip = item_property("ToolTip");
  ASSERT_TRUE(tooltip) << tooltip.error();
  // The tooltip's parts are an icon name, pictures, a title and a text; child 2 is the title.
  EXPECT_STREQ(g_variant_get_string(tooltip->child(2).get(), nullptr), "Quillop");
  auto menu = item_property("Menu");
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_string(menu->get(), nullptr), "/MenuBar");
  for (auto [name, want] : {std::pair{"Id", "quillop"},
                            {"Title", "Quillop"},
                            {"Status", "Active"},
                            {"Category", "ApplicationStatus"}}) {
    auto value = item_property(name);
    ASSERT_TRUE(value) << name;
    EXPECT_STREQ(g_variant_get_string(value->get(), nullptr), want) << name;
  }
}

// Three bytes that are no PNG must not stop the item from being created: create asserts success,
// and the picture list is merely empty. A later valid icon fills it and announces NewIcon, while a
// bad one is refused with the decoder's reason.
TEST_F(TraySni, an_icon_that_does_not_decode_leaves_an_item_without_a_picture) {
  create(false, {1, 2, 3});
  auto pixmaps = item_property("IconPixmap");
  ASSERT_TRUE(pixmaps) << pixmaps.error();
  EXPECT_EQ(g_variant_n_children(pixmaps->get()), 0u);

  std::expected<void, std::string> changed;
  app_.run([&] { changed = item_->set_icon_png(small_icon()); });
  EXPECT_TRUE(changed);
  ASSERT_TRUE(wait_until([&] { return !desktop_.signals_named("NewIcon").empty(); }));
  EXPECT_EQ(g_variant_n_children(item_property("IconPixmap")->get()), 1u);
  app_.run([&] { changed = item_->set_icon_png({9}); });
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("no PNG signature"), std::string::npos);
}

TEST_F(TraySni, item_is_menu_follows_the_left_click_choice) {
  for (bool menu_on_left_click : {false, true}) {
    // Both rounds use instance 1 and so the same bus name, which the old item has to give up
    // first. In the first round there is nothing to reset.
    app_.run([this] { item_.reset(); });
    create(menu_on_left_click);
    auto value = item_property("ItemIsMenu");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(g_variant_get_boolean(value->get()), menu_on_left_click);
  }
}

TEST_F(TraySni, activate_is_a_left_release_and_secondary_activate_another_click) {
  create();
  ASSERT_TRUE(desktop_.call(item_->bus_name(), "/StatusNotifierItem", item_interface, "Activate",
                            g_variant_new("(ii)", 10, 20)));
  ASSERT_TRUE(desktop_.call(item_->bus_name(), "/StatusNotifierItem", item_interface,
                            "SecondaryActivate", g_variant_new("(ii)", 10, 20)));
  // ContextMenu is answered like the others but yields no click, so three calls leave two entries.
  ASSERT_TRUE(desktop_.call(item_->bus_name(), "/StatusNotifierItem", item_interface, "ContextMenu",
                            g_variant_new("(ii)", 1, 2)));
  ASSERT_TRUE(wait_until([&] { return clicks().size() == 2; }));
  EXPECT_EQ(clicks(), (std::vector<TrayClick>{TrayClick::left_release, TrayClick::other}));
  EXPECT_TRUE(chosen().empty());
}

TEST_F(TraySni, the_label_beside_the_icon_is_sent_and_kept) {
  create();
  app_.run([&] { item_->set_label("7"); });
  ASSERT_TRUE(wait_until([&] { return !desktop_.signals_named("XAyatanaNewLabel").empty(); }));
  auto signal = desktop_.signals_named("XAyatanaNewLabel").front();
  // The signal carries the label and a second string, which stays empty.
  EXPECT_EQ(signal.parameters.print(), "('7', '')");
  EXPECT_EQ(signal.path, "/StatusNotifierItem");
  EXPECT_STREQ(g_variant_get_string(item_property("XAyatanaLabel")->get(), nullptr), "7");
  // An empty label is a change as well and must be signalled, otherwise the old 7 would stay
  // beside the icon.
  app_.run([&] { item_->set_label(""); });
  ASSERT_TRUE(wait_until([&] { return desktop_.signals_named("XAyatanaNewLabel").size() == 2; }));
  EXPECT_STREQ(g_variant_get_string(item_property("XAyatanaLabel")->get(), nullptr), "");
}

// Ids count up from 1 in menu order, separators included, and 0 is the root. The check item alone
// has a toggle type, and its state 1 comes from the true it was made with.
TEST_F(TraySni, the_menu_layout_is_the_frameworks_menu_in_order) {
  create();
  std::vector<Row> want = {
      row(0, -1),
      row(1, 0, "Open Quillop"),
      row(2, 0, "Settings"),
      row(3, 0, "", "separator"),
      row(4, 0, "Prevent computer sleep", "", "checkmark", 1),
      row(5, 0, "", "separator"),
      row(6, 0, "Quit"),
  };
  EXPECT_EQ(layout(), want);
  // Depth 0 is the root alone; a subtree starts at its parent.
  EXPECT_EQ(layout(0, 0).size(), 1u);
  auto one = layout(4, -1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].label, "Prevent computer sleep");
  // An unknown parent is an error that names the id, not an empty layout.
  auto missing = desktop_.call(item_->bus_name(), "/MenuBar", menu_interface, "GetLayout",
                               g_variant_new("(ii@as)", 99, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no menu item has the id 99"), std::string::npos);
  auto version = desktop_.get_property(item_->bus_name(), "/MenuBar", menu_interface, "Version");
  ASSERT_TRUE(version);
  EXPECT_EQ(g_variant_get_uint32(version->get()), 3u);
}

// A single underscore marks an access key in dbusmenu labels, so a literal one is doubled. The
// submenu takes id 1 and its item id 2, and the handler still gets the plain id save_all.
TEST_F(TraySni, submenus_and_underscores_are_laid_out_as_dbusmenu_reads_them) {
  Menu menu;
  menu.submenus.push_back({.title = "File_s",
                           .items = {MenuItem::item("save_all", "Save_all")},
                           .is_window_menu = false});
  create(false, small_icon(), menu);
  std::vector<Row> want = {
      row(0, -1),
      row(1, 0, "File__s"),
      row(2, 1, "Save__all"),
  };
  EXPECT_EQ(layout(), want);
  ASSERT_TRUE(send_event(2, "clicked"));
  ASSERT_TRUE(wait_until([&] { return chosen().size() == 1; }));
  EXPECT_EQ(chosen().front(), "save_all");
}

TEST_F(TraySni, a_clicked_event_hands_the_items_id_to_the_handler) {
  create();
  // The answered field says whether the call must succeed. Just two of these rows lead to a
  // choice, settings and the check item.
  struct Case {
    std::int32_t id;
    char const* event;
    bool answered;
  } const cases[] = {
      {2, "clicked", true},    // settings
      {3, "clicked", true},    // a separator: answered, nothing chosen
      {1, "hovered", true},    // not a choice
      {0, "clicked", true},    // the root
      {42, "clicked", false},  // no such item
      {4, "clicked", true},    // the check item
  };
  for (auto const& c : cases) {
    auto answer = send_event(c.id, c.event);
    EXPECT_EQ(answer.has_value(), c.answered) << c.id << " " << c.event;
  }
  // A group whose every event misses is an error; one with a good event lists the misses.
  auto group = desktop_.call(
      item_->bus_name(), "/MenuBar", menu_interface, "EventGroup",
      g_variant_new_parsed("([(6, 'clicked', <0>, uint32 0), (77, 'clicked', <0>, uint32 0)],)"));
  ASSERT_TRUE(group) << group.error();
  // The answer lists the ids that weren't found: 6 is the exit item, 77 doesn't exist.
  EXPECT_EQ(group->print(), "([77],)");
  // Two choices come from the single events and the third from the group; comparing the whole list
  // also checks their order and that the other events added nothing.
  ASSERT_TRUE(wait_until([&] { return chosen().size() == 3; }));
  EXPECT_EQ(chosen(), (std::vector<std::string>{"settings", "force_wake_lock", "exit"}));
  // The menu leaves the check mark to the framework.
  EXPECT_TRUE(app_menu_.wake->checked());
}

TEST_F(TraySni, relabels_and_check_marks_are_sent_live_in_one_signal_per_burst) {
  create();
  ASSERT_EQ(revision(), 1u);
  // From a thread that is not the bus's, as a language change on the runtime would.
  std::thread([&] {
    app_menu_.open->set_text("打开 Quillop");
    app_menu_.settings->set_text("设置");
    app_menu_.wake->set_checked(false);
  }).join();
  // Counts changed items over all signals rather than the signals themselves, since the three
  // changes may arrive together or apart.
  ASSERT_TRUE(wait_until([&] {
    std::size_t seen = 0;
    for (auto const& signal : desktop_.signals_named("ItemsPropertiesUpdated"))
      seen += g_variant_n_children(signal.parameters.child(0).get());
    return seen >= 3;
  }));
  // In this flat menu a row's index equals its id, as the root sits at index 0.
  auto rows = layout();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1].label, "打开 Quillop");
  EXPECT_EQ(rows[2].label, "设置");
  EXPECT_EQ(rows[4].toggle_state, 0);
  // The last signal carries each changed item with its new properties.
  std::map<std::int32_t, Row> updated;
  for (auto const& signal : desktop_.signals_named("ItemsPropertiesUpdated")) {
    auto list = signal.parameters.child(0);
    for (std::size_t i = 0; i < g_variant_n_children(list.get()); ++i) {
      auto entry = list.child(i);
      Row row;
      row.id = g_variant_get_int32(entry.child(0).get());
      read_properties(entry.child(1).get(), row);
      // Signals are walked in the order received, so the newest entry for an id wins.
      updated[row.id] = row;
    }
  }
  EXPECT_EQ(updated.at(1).label, "打开 Quillop");
  EXPECT_EQ(updated.at(2).label, "设置");
  // A row starts at -1, so 0 shows that the signal really carried the new state.
  EXPECT_EQ(updated.at(4).toggle_state, 0);
  EXPECT_EQ(updated.count(6), 0u) << "an unchanged item is not sent";
  EXPECT_EQ(revision(), 1u) << "a property change keeps the layout's revision";

  // A new menu is a new layout.
  AppMenu other;
  // The replacement has just the exit item of the other menu, so the layout shrinks to two rows,
  // and the revision goes from 1 to 2. The 0 in the signal is the root, under which everything
  // changed.
  app_.run([&] { item_->replace_menu(Menu{.submenus = {}, .items = {other.exit}}); });
  ASSERT_TRUE(wait_until([&] { return !desktop_.signals_named("LayoutUpdated").empty(); }));
  EXPECT_EQ(desktop_.signals_named("LayoutUpdated").front().parameters.print(), "(uint32 2, 0)");
  EXPECT_EQ(layout().size(), 2u);
  // The old items are no longer followed.
  auto before = desktop_.signals_named("ItemsPropertiesUpdated").size();
  // The old item is changed first. If it were still followed, its text would reach the bus before
  // or together with the new one, and the checks below would find it in the last signal or miss
  // the new text there.
  app_menu_.exit->set_text("Leave");
  other.exit->set_text("Exit now");
  ASSERT_TRUE(wait_until(
      [&] { return desktop_.signals_named("ItemsPropertiesUpdated").size() == before + 1; }));
  auto last = desktop_.signals_named("ItemsPropertiesUpdated").back();
  EXPECT_NE(last.parameters.print().find("Exit now"), std::string::npos);
  EXPECT_EQ(last.parameters.print().find("Leave"), std::string::npos);
}

}  // namespace
}  // namespace quillop::framework::gtk
