/*
 * Puts an icon on the Linux panel by exporting a D-Bus object and registering a bus name for it
 * with the desktop's watcher. add() connects, checks for a host, exports the object, takes a new
 * name and registers it; the connection and the object are then reused until shutdown(). A
 * non-empty name_ means the name is held, and releasing it is what removes the icon. GDBus calls
 * the free functions here with the StatusIcon as user data, and they forward to its on... methods
 * and property(). A watcher that goes away and returns triggers the restart callback, whose owner
 * must call add() again.
 */
#include "ui/status_icon_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

namespace ui {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Milliseconds allowed for each bus call that uses it. These calls block the window thread, so a
// panel that hangs holds the window for at most two seconds per call.
constexpr int kCallLimitMS = 2000;

// GDBus checks calls and property reads against this description, so a property added here also
// needs a branch in property(), and its type must match the value returned there.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer self) {
  // Replies before acting, so the panel does not wait for whatever the callback does. Every method
  // gets an empty reply, including Scroll, which onMethod ignores.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  static_cast<StatusIcon*>(self)->onMethod(method);
}

GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer self) {
  return static_cast<GVariant*>(static_cast<StatusIcon*>(self)->property(name));
}

// There is no setter because every declared property is read-only.
const GDBusInterfaceVTable kVTable = {methodCall, getProperty, nullptr, {}};

// ARGB32 in network byte order, as the protocol carries pixmaps.
GVariant* pixmaps(GdkPixbuf* icon) {
  // Yields an array with one pixmap, or an empty one when there is no icon or its samples are not
  // 8 bits wide. An empty array is still a valid value of this type.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icon != nullptr && gdk_pixbuf_get_bits_per_sample(icon) == 8) {
    const int w = gdk_pixbuf_get_width(icon);
    const int h = gdk_pixbuf_get_height(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const int channels = gdk_pixbuf_get_n_channels(icon);
    const guchar* px = gdk_pixbuf_read_pixels(icon);
    GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(w * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are found through the stride, since a row may be padded beyond w * channels bytes.
        const guchar* p = px + y * stride + x * channels;
        // Moves alpha to the front and treats a pixbuf without alpha as opaque: RGB 10, 20, 30
        // becomes 255, 10, 20, 30.
        const guchar argb[4] = {channels == 4 ? p[3] : guchar(255), p[0], p[1], p[2]};
        g_byte_array_append(bytes, argb, 4);
      }
    }
    // The variant uses the byte array's memory without copying and drops the reference through the
    // destroy function, so the array must not be freed here.
    GVariant* data = g_variant_new_from_data(G_VARIANT_TYPE("ay"), bytes->data, bytes->len, TRUE,
                                             reinterpret_cast<GDestroyNotify>(g_byte_array_unref), bytes);
    g_variant_builder_add(&b, "(ii@ay)", w, h, data);
  }
  return g_variant_builder_end(&b);
}

void watcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<StatusIcon*>(self)->onWatcherAppeared();
}

void watcherVanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<StatusIcon*>(self)->onWatcherVanished();
}

}  // namespace

// The pixbuf pointer is kept without taking a reference, so the caller must keep the icon alive
// for as long as the panel may ask for IconPixmap.
StatusIcon::StatusIcon(std::string tip, GdkPixbuf* icon, std::function<void()> activated,
                       std::function<void()> watcherRestarted)
    : tip_(std::move(tip)), icon_(icon), activated_(std::move(activated)),
      watcherRestarted_(std::move(watcherRestarted)) {}

StatusIcon::~StatusIcon() { shutdown(); }

// Gets the session bus once and starts watching for the watcher; later calls return at once.
bool StatusIcon::connect() {
  if (bus_ != nullptr) return true;
  // Only a bus that is already there: GLib would otherwise start one of its
  // own through dbus-launch and leave it running.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With XDG_RUNTIME_DIR set to /run/user/1000 this looks for /run/user/1000/bus. The error_code
  // overload turns a failed lookup into false instead of an exception.
  const bool haveSocket = runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  if ((address == nullptr || address[0] == '\0') && !haveSocket) return false;
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus_ == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  // The bus going away must not end the program.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // GLib reports the present state once through the main loop. If the watcher is there,
  // onWatcherAppeared finds watcherGone_ false and does nothing; if it is not, its later arrival
  // counts as a restart.
  watchID_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, watcherAppeared,
                                            watcherVanished, this, nullptr);
  return true;
}

// Registers the object once per connection; further calls to add() keep it and change only the bus
// name.
bool StatusIcon::exportObject() {
  if (objectID_ != 0) return true;
  if (introspection_ == nullptr) introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (introspection_ == nullptr) return false;
  objectID_ = g_dbus_connection_register_object(bus_, kItemPath, introspection_->interfaces[0], &kVTable, this,
                                                nullptr, nullptr);
  return objectID_ != 0;
}

// Forgets the name even when the call fails, so the icon counts as not shown from here on.
void StatusIcon::releaseName() {
  if (name_.empty() || bus_ == nullptr) return;
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name_.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMS, nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
  name_.clear();
}

bool StatusIcon::add() {
  if (!connect()) return false;
  releaseName();  // a fresh registration, as after a panel restart
  // A watcher with no host would hold the icon where nobody sees it.
  GVariant* host = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMS, nullptr, nullptr);
  if (host == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(host, "(v)", &value);
  // The property arrives wrapped in a variant, so its type is checked before it is read as a
  // boolean.
  const bool hostThere = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(host);
  if (!hostThere || !exportObject()) return false;

  // The serial rises with each attempt, so no name is reused: process 4242 asks for a name ending
  // in -4242-1, then one ending in -4242-2.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
  GVariant* owned = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMS, nullptr, nullptr);
  if (owned == nullptr) return false;
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1 /* primary owner */) return false;
  // Stored only once the name is owned, because remove() and releaseName() take a non-empty name_
  // as proof of that.
  name_ = name;

  // The object is exported by now, so the panel can read its properties. Only the bus name is
  // sent; the object sits at the protocol's usual path.
  GVariant* registered = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMS, nullptr, nullptr);
  if (registered == nullptr) {
    releaseName();
    return false;
  }
  g_variant_unref(registered);
  return true;
}

bool StatusIcon::remove() {
  if (name_.empty()) return false;
  releaseName();
  return true;
}

// The name is released while the connection still exists, and the flush sends what is queued
// before the reference is dropped. Clearing the fields makes a second call, such as the
// destructor's, harmless.
void StatusIcon::shutdown() {
  releaseName();
  if (bus_ != nullptr) {
    if (objectID_ != 0) g_dbus_connection_unregister_object(bus_, objectID_);
    if (watchID_ != 0) g_bus_unwatch_name(watchID_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  objectID_ = 0;
  watchID_ = 0;
  bus_ = nullptr;
  if (introspection_ != nullptr) g_dbus_node_info_unref(introspection_);
  introspection_ = nullptr;
}

void StatusIcon::onMethod(const char* method) {
  const std::string m = method;
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
    if (activated_) activated_();
  }
}

// Acts only after a recorded disappearance, so the first report of a running watcher does not
// register anything.
void StatusIcon::onWatcherAppeared() {
  if (!watcherGone_) return;
  watcherGone_ = false;
  if (watcherRestarted_) watcherRestarted_();
}

// Dropping the name here makes remove() report that nothing is shown until add() succeeds again.
void StatusIcon::onWatcherVanished() {
  watcherGone_ = true;
  releaseName();
}

// Each call builds a new floating variant, which GDBus takes over. An undeclared name gives null.
void* StatusIcon::property(const char* name) const {
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("divadir");
  if (p == "Title") return g_variant_new_string(tip_.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string("divadir");
  if (p == "IconPixmap") return pixmaps(icon_);
  if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip") {
    // The tooltip carries an icon name, an empty pixmap list, the tip as its title and no further
    // text.
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    return g_variant_new("(s@a(iiay)ss)", "divadir", none, tip_.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
  return nullptr;
}

}  // namespace ui
