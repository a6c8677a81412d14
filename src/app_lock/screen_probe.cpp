// The session's lock state over D-Bus: logind's LockedHint of this session on the system bus,
// and the screen saver's GetActive on the session bus.
#include <gio/gio.h>

#include <cstdlib>

#include "app_lock/app_lock.hpp"

namespace tess {
namespace {

// A poll gives up on a silent peer well within the watcher's one-second rhythm.
constexpr int kCallTimeoutMs = 500;

// unique_ptr runs its deleter only on a non-null pointer, so this deleter and the two like it
// below need no null check of their own.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

struct ScreenSaver {
  const char* name;
  const char* path;
};
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
};

// One bus, connected on demand and again after it closed.
class Bus {
 public:
  explicit Bus(std::optional<std::string> address) : address_(std::move(address)) {}

  // Returns a borrowed pointer, or null when there is no address or the connection attempt failed.
  // A failure is not remembered, so the next call tries again. The pointer is good only until a
  // later get() finds the connection closed and drops it.
  GDBusConnection* get() {
    if (connection_ && g_dbus_connection_is_closed(connection_.get())) connection_.reset();
    if (!connection_ && address_) {
      GError* raw = nullptr;
      connection_.reset(g_dbus_connection_new_for_address_sync(
          address_->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw));
      std::unique_ptr<GError, ErrorFree> error(raw);
      // With exit-on-close set, GIO would end the whole process when the bus goes away. Here the
      // loss only has to lead to a reconnect.
      if (connection_) g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    }
    return connection_.get();
  }

  // The reply of one method call, or nothing when it failed.
  Variant call(const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
    GDBusConnection* connection = get();
    if (connection == nullptr) {
      // The caller hands over a floating variant, which the D-Bus call below would consume. On
      // this early return nothing does, so it is sunk and released here to avoid a leak.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    GError* raw = nullptr;
    // A reply whose type differs from reply_type is reported as an error and comes back null, so
    // callers can unpack a non-null reply with the matching format string.
    Variant reply(g_dbus_connection_call_sync(
        connection, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw));
    std::unique_ptr<GError, ErrorFree> error(raw);
    return reply;
  }

 private:
  std::optional<std::string> address_;
  Connection connection_;
};

class SessionLockProbe final : public ScreenLockProbe {
 public:
  SessionLockProbe(std::optional<std::string> system, std::optional<std::string> session)
      : system_(std::move(system)), session_(std::move(session)) {}

  // Three-valued: nothing when no source answered, true when at least one reports a lock, false
  // when some answered and none did. With no hint, false from the first screen saver and true from
  // the second, the result is true.
  std::optional<bool> screen_asleep() override {
    std::optional<bool> asleep;
    auto take = [&asleep](bool value) { asleep = asleep.value_or(false) || value; };
    if (auto hint = locked_hint()) take(*hint);
    for (const auto& saver : kScreenSavers) {
      Variant reply =
          session_.call(saver.name, saver.path, saver.name, "GetActive", nullptr, "(b)");
      if (!reply) continue;
      // g_variant_get writes a gboolean, which is as wide as an int. A C++ bool here would be
      // overrun.
      gboolean active = FALSE;
      g_variant_get(reply.get(), "(b)", &active);
      take(active != FALSE);
    }
    return asleep;
  }

 private:
  std::optional<bool> locked_hint() {
    Variant reply =
        system_.call("org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                     "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* raw = nullptr;
    // Unpacking "v" yields a new reference to the inner value, which the Variant below takes over
    // and releases.
    g_variant_get(reply.get(), "(v)", &raw);
    Variant value(raw);
    // The "(v)" reply type does not fix what is inside the variant, and g_variant_get_boolean
    // requires a boolean.
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
  }

  Bus system_;
  Bus session_;
};

std::optional<std::string> system_bus_address() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return std::nullopt;
  std::string text(address);
  g_free(address);
  return text;
}

// Only a session bus the environment names; none is started for us.
std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset, so the session bus is then left out of the poll.
  if (address == nullptr || address[0] == '\0') return std::nullopt;
  return std::string(address);
}

}  // namespace

// Addresses passed in take precedence over the looked-up ones. No bus is connected here; that
// waits for the first poll. A bus without an address just never answers.
std::unique_ptr<ScreenLockProbe> make_session_lock_probe(SessionBusAddresses addresses) {
  auto system = addresses.system ? addresses.system : system_bus_address();
  auto session = addresses.session ? addresses.session : session_bus_address();
  return std::make_unique<SessionLockProbe>(std::move(system), std::move(session));
}

}  // namespace tess
