/*
 * Calls both window installers on an application without a loop and reads back what they recorded.
 * The record is state held by the application, so it is looked up through the handle after both
 * calls.
 */
#include "desktop/window_fixes.hpp"

#include "desktop/record_app.hpp"

#include <gtest/gtest.h>

namespace quillop::desktop {
namespace {

using testing::RecordApp;

TEST(WindowFixes, both_installers_only_record_their_call) {
  RecordApp record;
  auto app = record.handle();
  framework::WindowAttributes attributes;
  attributes.label = "main";
  auto window = app.create_window(std::move(attributes));
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(install_native_layout_owner(app, **window, main_window_button_inset_x, main_window_button_inset_y).has_value());
  install_arrow_filter(app, **window);
  // The calls come back in the order made, which is why they are compared by index.
  auto calls = app.try_state<WindowFixRecord>()->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].installer, "layout-owner");
  EXPECT_EQ(calls[0].label, "main");
  EXPECT_EQ(calls[0].inset_x, 14);
  EXPECT_EQ(calls[0].inset_y, 22);
  EXPECT_EQ(calls[1].installer, "arrow-filter");
}

}  // namespace
}  // namespace quillop::desktop
