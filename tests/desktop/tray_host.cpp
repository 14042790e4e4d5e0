/*
 * Plays the desktop's tray on a message bus, so that a program under test finds a place to
 * register its icon. It takes the watcher's well-known name, remembers the last item registered
 * and can send that item a click. Incoming calls are handled on a thread that runs a main context
 * of its own, while the test asks its questions from another thread. The item's bus name and
 * object path are shared between the two and are read and written under the mutex.
 */
#include "tray_host.h"

#include <stdexcept>

namespace quenlo::desktop::testing {
namespace {

// GDBus uses this description to decide which calls and property reads reach the callbacks, so a
// new method or property must be declared here as well as handled below.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

TrayHost::TrayHost(const std::string& busAddress) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Registration remembers the context that is the thread's default at that moment and delivers
  // the callbacks there. Without this they would go to the global context, which this class does
  // not run.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  // The message bus flag makes GLib introduce itself to the bus and receive a unique name, which
  // is needed before it can request a name or call others.
  connection_ = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) throw std::runtime_error(std::string("tray host: ") + error->message);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // There is no setter because each declared property is read-only.
  static const GDBusInterfaceVTable vtable{&TrayHost::onMethodCall, &TrayHost::onGetProperty, nullptr, {}};
  g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(node);
  // The name is requested after the object is registered, so a program that sees the name appear
  // can already call the object.
  GVariant* owned = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (owned == nullptr) throw std::runtime_error(std::string("tray host: ") + error->message);
  g_variant_unref(owned);
  // Being the default also means owning the context, so this thread must give it up before the new
  // one can run the loop.
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

// The thread is joined before anything is released, because the callbacks run on it and use this
// object, its connection and its context.
TrayHost::~TrayHost() {
  g_main_loop_quit(loop_);
  thread_.join();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void TrayHost::onMethodCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto& host = *static_cast<TrayHost*>(self);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // The & borrows the string from the parameters instead of copying it, so it is not freed here.
    // The members below take copies.
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(host.mutex_);
    // Items name either their object path (then the sender is the bus name) or a bus name.
    host.itemService_ = service[0] == '/' ? sender : service;
    // For example, "/Item" sent by ":1.7" is stored as ":1.7" and "/Item", while "org.example.App"
    // is stored with the default path.
    host.itemPath_ = service[0] == '/' ? service : "/StatusNotifierItem";
  }
  // Each method gets an empty reply, including the registration of a host, which changes nothing
  // here. Without a reply the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                  GError**, gpointer self) {
  auto& host = *static_cast<TrayHost*>(self);
  std::string name(property);
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is the list of items, which holds one entry at most because a new registration
  // replaces the old one. The entry is the bus name directly followed by the path, as in
  // ":1.7/Item".
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(host.mutex_);
  if (!host.itemService_.empty()) g_variant_builder_add(&items, "s", (host.itemService_ + host.itemPath_).c_str());
  return g_variant_builder_end(&items);
}

std::string TrayHost::registeredItem() const {
  std::lock_guard lock(mutex_);
  return itemService_.empty() ? std::string() : itemService_ + itemPath_;
}

// Sends the item a SecondaryActivate and waits up to five seconds for the answer. Returns false
// when no item has registered, or when the call fails or times out.
bool TrayHost::secondaryActivate() {
  std::string service, path;
  {
    // The lock covers only the copying. Held during the call, it would block a registration
    // arriving on the other thread until the item had answered.
    std::lock_guard lock(mutex_);
    service = itemService_;
    path = itemPath_;
  }
  if (service.empty()) return false;
  GVariant* answer = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                                                 "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (answer == nullptr) return false;
  g_variant_unref(answer);
  return true;
}

}  // namespace quenlo::desktop::testing
