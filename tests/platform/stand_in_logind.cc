// A stand-in for logind on a private bus: owns logind's name and emits PrepareForSleep once.
//   stand_in_logind ADDRESS true|false
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stand_in_logind ADDRESS true|false\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    std::fprintf(stderr, "connect: %s\n", error->message);
    return 1;
  }
  // Asks the bus to give this connection the logind name, with flags 0, so the signal below comes
  // from that name's owner; a call that fails on the bus ends the program with status 1.
  GVariant* owned = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "own name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  // Only the exact text "true" gives true; "TRUE", "yes" or any other text emits false.
  const gboolean sleeping = std::strcmp(argv[2], "true") == 0;
  // The flush waits until the signal is written out, so closing the connection right after cannot
  // drop it.
  if (!g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     g_variant_new("(b)", sleeping), &error) ||
      !g_dbus_connection_flush_sync(c, nullptr, &error)) {
    std::fprintf(stderr, "emit: %s\n", error->message);
    return 1;
  }
  // Close errors are ignored, since the signal was already flushed.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return 0;
}
