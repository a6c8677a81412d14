// The session lock probe against a private message bus with stand-ins for logind's session
// object and the screen saver.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "app_lock/app_lock.hpp"
#include "support/services_app.hpp"

namespace tess {
namespace {

// A bus daemon of the test's own, ended with the test.
class PrivateBus {
 public:
  // With --fork the daemon goes to the background once it has printed its address and process id,
  // so pclose returns while the bus lives on. If anything fails, the fields keep their empty
  // values, running() is false and the tests skip.
  PrivateBus() {
    FILE* out =
        ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (out == nullptr) return;
    char line[512];
    // The two lines are read in the order they are printed, address first. The line end must go,
    // as the address is later passed on as a connection string.
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = trimmed(line);
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    // The check matters beyond a failed start: kill with process id 0 would signal the test's own
    // process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool running() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string address_;
  int pid_ = 0;
};

// serve() looks interfaces up here by name, so the names must match the ones run() passes.
// GetActive is a method and reaches on_call, while LockedHint is a property and reaches on_get.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name='org.freedesktop.ScreenSaver'>
    <method name='GetActive'><arg type='b' direction='out'/></method>
  </interface>
  <interface name='org.freedesktop.login1.Session'>
    <property name='LockedHint' type='b' access='read'/>
  </interface>
</node>)xml";

// Owns the screen saver's and logind's names on the bus and answers from two flags. Runs its own
// main loop on its own thread, as a real service would.
class FakeSessionServices {
 public:
  // The test thread sets both flags while the service thread reads them to answer calls, hence the
  // atomics.
  std::atomic<bool> saver_active{false};
  std::atomic<bool> locked_hint{false};

  FakeSessionServices(std::string address, bool screen_saver, bool logind)
      : address_(std::move(address)), screen_saver_(screen_saver), logind_(logind) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    auto ready = ready_.get_future();
    thread_ = std::thread([this] { run(); });
    // Waits until run() has finished its setup. Once the constructor returns, the requested names
    // are answered on the bus or ok() is false.
    ok_ = ready.get();
  }
  ~FakeSessionServices() {
    // The order matters: quitting lets run() leave its loop and close the connection, and the loop
    // and context may be released only after the join, because run() uses them until it returns.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return ok_; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* me = static_cast<FakeSessionServices*>(self);
    if (g_strcmp0(method, "GetActive") == 0) {
      // The reply is a tuple with one boolean. The bool is promoted to int when passed as a
      // variadic argument, which is the width that the "b" format reads.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(b)", me->saver_active.load()));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "org.freedesktop.DBus.Error.UnknownMethod", "no");
    }
  }
  // GDBus calls this for a property read and takes over the returned value, so nothing is released
  // here.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer self) {
    auto* me = static_cast<FakeSessionServices*>(self);
    if (g_strcmp0(property, "LockedHint") == 0)
      return g_variant_new_boolean(me->locked_hint.load());
    return nullptr;
  }

  // Blocks for at most 2000 ms. A null reply means that the call itself failed or timed out.
  bool own(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  bool serve(const char* path, const char* interface_name) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, interface_name);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // Passing this as user data is what gives on_call and on_get their self pointer. A
    // registration id of 0 means failure.
    return g_dbus_connection_register_object(connection_, path, info, &vtable, this, nullptr,
                                             nullptr) != 0;
  }

  void run() {
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at that moment. Without it they would go to the global context,
    // which this thread's loop does not run.
    g_main_context_push_thread_default(context_);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The message bus flag makes GDBus send the Hello call that a bus requires of a client before
    // its other messages.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = connection_ != nullptr && node_ != nullptr;
    if (ok && screen_saver_) {
      // The object is registered before the name is claimed, so a client that finds the name also
      // finds the object behind it.
      ok = serve("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver") &&
           own("org.freedesktop.ScreenSaver");
    }
    if (ok && logind_) {
      ok = serve("/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session") &&
           own("org.freedesktop.login1");
    }
    // Reached on failure as well, since the constructor is blocked on this value. The loop then
    // runs in either case until the destructor quits it.
    ready_.set_value(ok);
    g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      // Closing the connection makes the bus release its names, so the next instance on the same
      // bus can claim them.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_context_pop_thread_default(context_);
  }

  std::string address_;
  bool screen_saver_;
  bool logind_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::promise<bool> ready_;
  std::thread thread_;
  // Set by the constructing thread from the promise's value, so the service thread does not touch
  // it.
  bool ok_ = false;
};

std::unique_ptr<ScreenLockProbe> probe_on(const PrivateBus& bus) {
  // Both entries get the same address, so one private bus can carry the screen saver and logind
  // together.
  return make_session_lock_probe({bus.address(), bus.address()});
}

TEST(SessionLockProbe, NoSourceOnTheBusOrNoBusAnswersNothing) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon cannot be started";
  // No value is distinct from false: false needs a source that answered that it is not locked.
  EXPECT_EQ(probe_on(bus)->screen_asleep(), std::nullopt);
  auto nowhere =
      make_session_lock_probe({"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus"});
  EXPECT_EQ(nowhere->screen_asleep(), std::nullopt);
}

TEST(SessionLockProbe, ReadsTheScreenSaverAndTheSessionLock) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon cannot be started";
  for (bool saver : {true, false}) {
    // The first round serves the screen saver alone and the second logind alone, so each source
    // must be enough by itself.
    FakeSessionServices services(bus.address(), saver, !saver);
    ASSERT_TRUE(services.ok());
    auto probe = probe_on(bus);
    EXPECT_EQ(probe->screen_asleep(), false);
    (saver ? services.saver_active : services.locked_hint) = true;
    EXPECT_EQ(probe->screen_asleep(), true) << (saver ? "screen saver" : "logind");
    (saver ? services.saver_active : services.locked_hint) = false;
    EXPECT_EQ(probe->screen_asleep(), false);
  }
  FakeSessionServices both(bus.address(), true, true);
  ASSERT_TRUE(both.ok());
  // The logind flag stays false here, so an awake answer from one source must not hide the
  // other's.
  both.saver_active = true;
  EXPECT_EQ(probe_on(bus)->screen_asleep(), true) << "either source asleep is asleep";
}

TEST(SessionLockProbe, WatcherReportsALockedSession) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon cannot be started";
  FakeSessionServices services(bus.address(), false, true);
  ASSERT_TRUE(services.ok());
  testing::ServicesApp s;
  spawn_screen_sleep_watcher(s.app(), probe_on(bus), std::chrono::milliseconds(20));
  // Leaves time for several rounds at 20 ms, so a watcher that reported an unlocked session would
  // have left an event by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(s.t().events().events().empty());
  services.locked_hint = true;
  EXPECT_TRUE(s.t().events().wait_for("screen-did-sleep").has_value());
}

}  // namespace
}  // namespace tess
