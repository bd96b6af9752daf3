/*
 * Drives the launcher badge over a private session bus and checks what a dock would see there. The
 * badge lives on its own context thread, and a fake desktop on the same bus records its signals
 * and calls its methods. Counts are set on the context thread, while the test thread polls the
 * recorded signals. One test follows the pushed updates, the other the answer to a query.
 */
#include "framework/gtk/launcher_badge.hpp"

#include "gtk/fake_desktop_bus.hpp"

#include <gtest/gtest.h>

namespace quillop::framework::gtk {
namespace {

using test_support::ContextThread;
using test_support::FakeDesktopBus;
using test_support::PrivateSessionBus;
using test_support::wait_until;

class LauncherBadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_connection_ = bus_.connect();
    ASSERT_NE(app_connection_, nullptr);
    app_.run([this] {
      auto made =
          LauncherBadge::create({.connection = app_connection_, .desktop_id = "quillop.desktop"});
      ASSERT_TRUE(made) << made.error();
      badge_ = std::move(*made);
    });
    // A failed assertion inside the lambda leaves only the lambda, so the result is checked again
    // here to stop the test.
    ASSERT_TRUE(badge_);
  }

  void TearDown() override {
    // The badge is released on its own thread while the connection is still open. The empty run
    // after the close lets the context get through work queued before it, and only then is the
    // connection's reference dropped.
    app_.run([this] { badge_.reset(); });
    g_dbus_connection_close_sync(app_connection_, nullptr, nullptr);
    app_.run([] {});
    g_object_unref(app_connection_);
  }

  PrivateSessionBus bus_;
  FakeDesktopBus desktop_{bus_};
  ContextThread app_;
  GDBusConnection* app_connection_ = nullptr;
  std::unique_ptr<LauncherBadge> badge_;
};

TEST_F(LauncherBadgeTest, each_count_goes_out_as_an_update_with_its_visibility) {
  // No count is sent as zero and hidden, the same as an explicit 0. The largest 32-bit value must
  // arrive as a positive int64.
  struct Case {
    std::optional<std::uint32_t> count;
    char const* properties;
  } const cases[] = {
      {7u, "{'count': <int64 7>, 'count-visible': <true>}"},
      {0u, "{'count': <int64 0>, 'count-visible': <false>}"},
      {100u, "{'count': <int64 100>, 'count-visible': <true>}"},
      {std::nullopt, "{'count': <int64 0>, 'count-visible': <false>}"},
      {4294967295u, "{'count': <int64 4294967295>, 'count-visible': <true>}"},
      {1u, "{'count': <int64 1>, 'count-visible': <true>}"},
  };
  std::size_t sent = 0;
  for (auto const& c : cases) {
    app_.run([&] { badge_->set_count(c.count); });
    ++sent;
    // Waiting for the exact total before taking the last signal ties each signal to its own case.
    ASSERT_TRUE(wait_until([&] { return desktop_.signals_named("Update").size() == sent; }));
    auto signal = desktop_.signals_named("Update").back();
    EXPECT_EQ(signal.interface, "com.canonical.Unity.LauncherEntry");
    EXPECT_EQ(signal.path, badge_->object_path());
    EXPECT_EQ(signal.sender, g_dbus_connection_get_unique_name(app_connection_));
    EXPECT_EQ(signal.parameters.print(),
              std::string("('application://quillop.desktop', ") + c.properties + ")");
  }
  EXPECT_TRUE(badge_->object_path().starts_with("/com/canonical/unity/launcherentry/"));
}

TEST_F(LauncherBadgeTest, a_dock_that_starts_later_queries_the_current_count) {
  auto sender = std::string(g_dbus_connection_get_unique_name(app_connection_));
  auto query = [&] {
    auto reply = desktop_.call(sender, badge_->object_path(), "com.canonical.Unity.LauncherEntry",
                               "Query", nullptr);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->print() : std::string();
  };
  // Nothing has been set yet, so the entry answers with a hidden zero instead of an error.
  EXPECT_EQ(query(),
            "('application://quillop.desktop', {'count': <int64 0>, 'count-visible': <false>})");
  app_.run([&] { badge_->set_count(42u); });
  EXPECT_EQ(query(),
            "('application://quillop.desktop', {'count': <int64 42>, 'count-visible': <true>})");
}

}  // namespace
}  // namespace quillop::framework::gtk
