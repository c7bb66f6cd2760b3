// BLE link over BlueZ on the D-Bus system bus (libdbus-1).
#include "platform/ble.h"

#include "common/copy_cut.h"
#include "platform/tick.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dbus/dbus.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// The well-known name every method call is addressed to; bluez_owner turns it into the unique name
// that signals from BlueZ carry as their sender.
const char BLUEZ[] = "org.bluez";
const char OBJECT_MANAGER[] = "org.freedesktop.DBus.ObjectManager";
const char PROPERTIES[] = "org.freedesktop.DBus.Properties";
// The three BlueZ interfaces used: the adapter discovers devices, the device connects, and the
// characteristics are written and watched.
const char ADAPTER[] = "org.bluez.Adapter1";
const char DEVICE[] = "org.bluez.Device1";
const char CHARACTERISTIC[] = "org.bluez.GattCharacteristic1";
// RX_UUID is the characteristic whose notifications bring incoming data and TX_UUID the one
// written to; both are compared case-insensitively in find_characteristics_locked.
const char RX_UUID[] = "0000fff1-0000-1000-8000-00805f9b34fb";
const char TX_UUID[] = "0000fff2-0000-1000-8000-00805f9b34fb";
// The rule names neither path nor sender, so the bus routes every PropertiesChanged signal to the
// signal connection, and deliver_value does the filtering.
const char MATCH_RULE[] = "type='signal',interface='org.freedesktop.DBus.Properties',"
                          "member='PropertiesChanged'";

// Timeouts in milliseconds for the blocking method calls below; each call waits at most its own
// value.
constexpr int LIST_WAIT_MS = 5000;
constexpr int GET_WAIT_MS = 5000;
constexpr int RSSI_WAIT_MS = 1000;
constexpr int LONG_WAIT_MS = 30000; // discovery, connect, disconnect, notify on and off
constexpr int SCAN_STOP_WAIT_MS = 5000;
constexpr int WRITE_WAIT_MS = 5000;
constexpr int MATCH_WAIT_MS = 5000;
// Pauses between polling passes: the shorter POLL_FAILED_MS follows a failed listing, so a failing
// listing is retried sooner.
constexpr uint32_t POLL_FOUND_MS = 200;
constexpr uint32_t POLL_FAILED_MS = 100;
constexpr uint32_t RESOLVE_POLL_MS = 100;
// Bounds how long one read_write blocks, so the receive thread sees running cleared within about
// this time.
constexpr int RECEIVE_CYCLE_MS = 100;

// The state of the one link. running and the data callback have their own guards; every other
// field is guarded by g_ble_mutex.
struct ble_state_t {
    DBusConnection *conn = nullptr;
    // Set by ble_init to the first adapter listed; empty until then and again after ble_deinit.
    char adapter_path[256] = "";
    // Set once a device is found; while it is empty, disconnect_locked has nothing to disconnect.
    char device_path[256] = "";
    char device_name[64] = "";
    char rx_path[256] = "";
    char tx_path[256] = "";
    // One of the BLE_STATE_* values: ble_open moves it from SEARCHING to CONNECTING, RESOLVED and
    // READY, and every failure or close sets it back to IDLE.
    int32_t state = BLE_STATE_IDLE;
    // A cached reading, refreshed by ble_open while false and by each ble_is_powered call.
    bool powered = false;
    bool initialised = false;
    // Runs notification_loop while running is true; close_link moves it out and joins it.
    std::thread notify_thread;
    // The receive thread's own connection: it alone reads from it, so it never takes a
    // reply that a method call on the main connection waits for.
    DBusConnection *signal_conn = nullptr;
    // The receive loop's only stop signal; it is read without g_ble_mutex.
    std::atomic<bool> running{false};
    // The data callback and its context, guarded by data_mutex, which a notification holds
    // while it is handed on.
    std::mutex data_mutex;
    ble_data_callback_t data_cb = nullptr;
    void *data_context = nullptr;
    // connect_cb runs only at the end of a successful ble_open, and write_cb only after a complete
    // write, both with g_ble_mutex held.
    ble_connect_callback_t connect_cb = nullptr;
    ble_write_callback_t write_cb = nullptr;
};

// Never destroyed: a link dropped while the library unloads still closes through them.
std::mutex &g_ble_mutex = *new std::mutex; // guards g_ble but what the thread reads atomically
ble_state_t &g_ble = *new ble_state_t;
// How long wait_resolved polls for a connected, resolved device; read once at the start of each
// wait.
std::atomic<uint32_t> g_resolve_wait_ms{60000};
std::atomic<uint32_t> g_reconnect_checks{0}; // BlueZ keeps a paired link: no wait

void sleep_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A private connection, so that drop_bus can close it without touching any shared one;
// exit-on-disconnect is switched off so a lost bus does not end the process.
DBusConnection *connect_bus(DBusError *err) {
    DBusConnection *conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, err);
    if (conn) dbus_connection_set_exit_on_disconnect(conn, FALSE);
    return conn;
}

// A private connection has to be closed before its last reference is released, hence close then
// unref.
void drop_bus(DBusConnection *conn) {
    if (!conn) return;
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// A method call to BlueZ with its reply, or nullptr with err set.
DBusMessage *call(DBusConnection *conn, const char *path, const char *iface, const char *member,
                  int wait_ms, DBusError *err, DBusMessage *msg = nullptr) {
    // A caller may pass a message already built with arguments; either way call() releases it, so
    // the caller must not use it afterwards.
    if (!msg) msg = dbus_message_new_method_call(BLUEZ, path, iface, member);
    if (!msg) {
        dbus_set_error_const(err, DBUS_ERROR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    // Blocks up to wait_ms; a timeout or an error reply gives nullptr with err filled in.
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, wait_ms, err);
    dbus_message_unref(msg);
    return reply;
}

// A call without a useful answer; a failure prints the member and the error.
bool call_void(DBusConnection *conn, const char *path, const char *iface, const char *member,
               int wait_ms, DBusMessage *msg = nullptr, std::string *why = nullptr) {
    // why receives the same error text for callers that report it further.
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = call(conn, path, iface, member, wait_ms, &err, msg);
    if (!reply) {
        fprintf(stderr, "BLE Linux: D-Bus error calling %s: %s\n", member,
                err.message ? err.message : "unknown");
        if (why) *why = err.message ? err.message : "unknown";
        dbus_error_free(&err);
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

// Reads one property; on success `value` is positioned at the variant's content and the
// reply must be released by the caller. nullptr when it is not available.
DBusMessage *get_property(DBusConnection *conn, const char *path, const char *iface,
                          const char *name, int type, DBusMessageIter *value,
                          int wait_ms = GET_WAIT_MS) {
    DBusMessage *msg = dbus_message_new_method_call(BLUEZ, path, PROPERTIES, "Get");
    if (!msg) return nullptr;
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = call(conn, path, PROPERTIES, "Get", wait_ms, &err, msg);
    // The error text is discarded: a missing property, a failed call and a value of another type
    // all give nullptr.
    dbus_error_free(&err);
    if (!reply) return nullptr;
    DBusMessageIter it;
    // The reply holds a single variant; value points into the reply, which is why the caller must
    // keep the reply until it has read the value.
    if (dbus_message_iter_init(reply, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, value);
        if (dbus_message_iter_get_arg_type(value) == type) return reply;
    }
    dbus_message_unref(reply);
    return nullptr;
}

// An unreadable property also gives false, so callers cannot tell "off" from "could not be read".
bool get_bool(DBusConnection *conn, const char *path, const char *iface, const char *name) {
    DBusMessageIter v;
    DBusMessage *reply = get_property(conn, path, iface, name, DBUS_TYPE_BOOLEAN, &v);
    if (!reply) return false;
    dbus_bool_t b = FALSE;
    dbus_message_iter_get_basic(&v, &b);
    dbus_message_unref(reply);
    return b;
}

// On failure out is left as it was.
bool get_string(DBusConnection *conn, const char *path, const char *iface, const char *name,
                std::string *out) {
    DBusMessageIter v;
    DBusMessage *reply = get_property(conn, path, iface, name, DBUS_TYPE_STRING, &v);
    if (!reply) return false;
    const char *s = nullptr;
    dbus_message_iter_get_basic(&v, &s);
    *out = s ? s : "";
    dbus_message_unref(reply);
    return true;
}

// A 16-bit property of the given type (DBUS_TYPE_INT16 or DBUS_TYPE_UINT16).
bool get_16(DBusConnection *conn, const char *path, const char *iface, const char *name, int type,
            int wait_ms, int *out) {
    DBusMessageIter v;
    DBusMessage *reply = get_property(conn, path, iface, name, type, &v, wait_ms);
    if (!reply) return false;
    // get_basic writes as many bytes as the type has, so the local must match the type: an INT16
    // RSSI of -70 stays -70, and a UINT16 MTU of 517 stays 517.
    if (type == DBUS_TYPE_INT16) {
        dbus_int16_t x = 0;
        dbus_message_iter_get_basic(&v, &x);
        *out = x;
    } else {
        dbus_uint16_t x = 0;
        dbus_message_iter_get_basic(&v, &x);
        *out = x;
    }
    dbus_message_unref(reply);
    return true;
}

// One object of the listing, reduced to its path and an adapter flag.
struct ObjectEntry {
    std::string path;
    bool adapter = false;
};

// The object listing: each path, and whether it implements the adapter interface.
bool list_objects(DBusConnection *conn, std::vector<ObjectEntry> *out, std::string *why) {
    DBusError err;
    dbus_error_init(&err);
    // GetManagedObjects on "/" returns every BlueZ object with its interfaces and their
    // properties; only the paths and interface names are read.
    DBusMessage *reply = call(conn, "/", OBJECT_MANAGER, "GetManagedObjects", LIST_WAIT_MS, &err);
    if (!reply) {
        *why = err.message ? err.message : "unknown";
        dbus_error_free(&err);
        return false;
    }
    // Cleared only once the call has succeeded; on failure out keeps what it held, and callers
    // pass an empty vector.
    out->clear();
    DBusMessageIter top, objects;
    if (dbus_message_iter_init(reply, &top) &&
        dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&top, &objects);
        // Each entry is an object path followed by a dictionary keyed by interface name; the
        // property values are skipped.
        while (dbus_message_iter_get_arg_type(&objects) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry, ifaces;
            dbus_message_iter_recurse(&objects, &entry);
            if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_OBJECT_PATH) {
                ObjectEntry obj;
                const char *path = nullptr;
                dbus_message_iter_get_basic(&entry, &path);
                obj.path = path;
                if (dbus_message_iter_next(&entry) &&
                    dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_ARRAY) {
                    dbus_message_iter_recurse(&entry, &ifaces);
                    while (dbus_message_iter_get_arg_type(&ifaces) == DBUS_TYPE_DICT_ENTRY) {
                        DBusMessageIter iface;
                        dbus_message_iter_recurse(&ifaces, &iface);
                        const char *name = nullptr;
                        if (dbus_message_iter_get_arg_type(&iface) == DBUS_TYPE_STRING) {
                            dbus_message_iter_get_basic(&iface, &name);
                            if (strcmp(name, ADAPTER) == 0) obj.adapter = true;
                        }
                        dbus_message_iter_next(&ifaces);
                    }
                }
                // Every path is kept, adapter or not; callers pick devices out with
                // is_device_path.
                out->push_back(obj);
            }
            dbus_message_iter_next(&objects);
        }
    }
    dbus_message_unref(reply);
    return true;
}

// The first adapter of the listing, or "" (with why set when the listing failed).
std::string find_adapter(DBusConnection *conn, std::string *why) {
    // "First" follows the listing's order, so with several adapters the one chosen is whichever
    // BlueZ lists first.
    std::vector<ObjectEntry> objects;
    if (!list_objects(conn, &objects, why)) return "";
    for (const ObjectEntry &o : objects)
        if (o.adapter) return o.path;
    // A successful listing without an adapter returns "" and leaves why empty, which is how
    // ble_init and ble_scan_devices tell the two failures apart.
    return "";
}

bool is_device_path(const std::string &path, const char *adapter) {
    // The path must start with the adapter's path and contain "/dev_". Objects below a device
    // match too, but they lack a Device1 Name, so the callers' Name read fails and skips them.
    return path.rfind(adapter, 0) == 0 && path.find("/dev_") != std::string::npos;
}

uint32_t elapsed_since(uint32_t start) {
    return GetTickDiff(start, GetTickCount());
}

// Delivers the "Value" of one PropertiesChanged signal of the RX characteristic, sent by
// BlueZ itself: any client of the bus may emit a signal with that path.
void deliver_value(DBusMessage *msg, const char *rx_path, const char *bluez) {
    // The cheap checks come first, since the match rule delivers this signal for every object on
    // the bus.
    if (!dbus_message_is_signal(msg, PROPERTIES, "PropertiesChanged")) return;
    const char *path = dbus_message_get_path(msg);
    if (!path || strcmp(path, rx_path) != 0) return;
    const char *sender = dbus_message_get_sender(msg);
    if (!sender || strcmp(sender, bluez) != 0) return;
    DBusMessageIter it, dict;
    // Of the signal's arguments, the first (the interface name) is skipped, the second is the
    // changed-properties dictionary, and the invalidated list after it is ignored.
    if (!dbus_message_iter_init(msg, &it) || !dbus_message_iter_next(&it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return;
    dbus_message_iter_recurse(&it, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant, bytes;
        dbus_message_iter_recurse(&dict, &entry);
        const char *key = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &key);
            if (strcmp(key, "Value") == 0 && dbus_message_iter_next(&entry) &&
                dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
                dbus_message_iter_recurse(&entry, &variant);
                if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY &&
                    dbus_message_iter_get_element_type(&variant) == DBUS_TYPE_BYTE) {
                    dbus_message_iter_recurse(&variant, &bytes);
                    const uint8_t *data = nullptr;
                    int len = 0;
                    dbus_message_iter_get_fixed_array(&bytes, &data, &len);
                    // Held across the callback, so ble_set_data_callback cannot swap the callback
                    // mid-call; a callback that called ble_set_data_callback would therefore block
                    // forever on this non-recursive mutex.
                    std::lock_guard<std::mutex> lock(g_ble.data_mutex);
                    // A notification is at most one ATT value; the cap only guards the cast.
                    if (len > 0 && g_ble.data_cb)
                        g_ble.data_cb(g_ble.data_context, data,
                                      static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len));
                }
            }
        }
        dbus_message_iter_next(&dict);
    }
}

// rx_path and the owner name are passed by value, so the thread never reads g_ble's arrays, which
// close_link clears.
void notification_loop(DBusConnection *conn, std::string rx_path, std::string bluez) {
    // running is checked once per cycle, so a join in close_link waits up to about
    // RECEIVE_CYCLE_MS plus any delivery in progress.
    while (g_ble.running.load()) {
        // Sends and reads pending data, blocking up to RECEIVE_CYCLE_MS; it returns false once the
        // connection is closed or lost.
        if (!dbus_connection_read_write(conn, RECEIVE_CYCLE_MS)) {
            sleep_ms(RECEIVE_CYCLE_MS); // the bus went away: nothing more will come
            continue;
        }
        // Every queued message is taken and released, matching or not, so nothing piles up on the
        // connection.
        while (DBusMessage *msg = dbus_connection_pop_message(conn)) {
            deliver_value(msg, rx_path.c_str(), bluez.c_str());
            dbus_message_unref(msg);
        }
    }
}

// The unique bus name that owns "org.bluez" now; empty when none does.
std::string bluez_owner(DBusConnection *conn) {
    DBusMessage *msg = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                    DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (!msg) return "";
    const char *name = BLUEZ;
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(conn, msg, MATCH_WAIT_MS, nullptr);
    dbus_message_unref(msg);
    std::string owner;
    const char *unique = nullptr;
    if (reply &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID))
        owner = unique;
    if (reply) dbus_message_unref(reply);
    return owner;
}

// A second connection that receives the RX characteristic's notifications; nullptr when
// the match rule cannot be added.
DBusConnection *open_signal_connection() {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = connect_bus(&err);
    if (conn) {
        // AddMatch is sent on this connection alone, so the main connection never queues these
        // signals.
        DBusMessage *msg = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                        DBUS_INTERFACE_DBUS, "AddMatch");
        const char *rule = MATCH_RULE;
        if (msg) dbus_message_append_args(msg, DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID);
        // When the message cannot be built, reply is nullptr with err unset, and the print below
        // falls back to "out of memory".
        DBusMessage *reply =
            msg ? dbus_connection_send_with_reply_and_block(conn, msg, MATCH_WAIT_MS, &err)
                : nullptr;
        if (msg) dbus_message_unref(msg);
        if (reply) {
            dbus_message_unref(reply);
            return conn;
        }
        drop_bus(conn);
    }
    fprintf(stderr, "BLE Linux: Failed to add match rule: %s\n",
            err.message ? err.message : "out of memory");
    dbus_error_free(&err);
    return nullptr;
}

// Called with g_ble_mutex held; a failed Disconnect is only printed.
void disconnect_locked() {
    if (g_ble.device_path[0])
        call_void(g_ble.conn, g_ble.device_path, DEVICE, "Disconnect", LONG_WAIT_MS);
}

// Ends a failed open: the device disconnected and forgotten, state idle.
int fail_open_locked(const char *line, int code) {
    fprintf(stderr, "%s", line);
    disconnect_locked();
    // All four fields are cleared, so a later close or ble_get_device_name sees no device.
    g_ble.device_path[0] = g_ble.device_name[0] = g_ble.rx_path[0] = g_ble.tx_path[0] = '\0';
    g_ble.state = BLE_STATE_IDLE;
    return code;
}

// Searches for a device whose name begins with prefix; its path and name, or false.
bool search_device(DBusConnection *conn, const std::string &adapter, const char *prefix,
                   uint32_t search_ms, std::string *path, std::string *name) {
    // The compare asks whether the name begins with the prefix: with prefix "AB", "ABC1" matches
    // and "A" does not; an empty prefix matches the first named device.
    size_t prefix_len = strlen(prefix);
    uint32_t start = GetTickCount();
    for (;;) {
        std::vector<ObjectEntry> objects;
        std::string why;
        // A failed listing leaves objects empty, so the pass finds nothing and is retried after
        // POLL_FAILED_MS.
        bool listed = list_objects(conn, &objects, &why);
        for (const ObjectEntry &o : objects) {
            if (!is_device_path(o.path, adapter.c_str())) continue;
            std::string n;
            if (get_string(conn, o.path.c_str(), DEVICE, "Name", &n) &&
                n.compare(0, prefix_len, prefix) == 0) {
                *path = o.path.substr(0, 255);
                *name = n.substr(0, 63);
                return true;
            }
        }
        // The deadline is checked after a full pass, so a search_ms of 0 still makes one pass, and
        // a pass may overrun by the time its Get calls take.
        if (elapsed_since(start) >= search_ms) return false;
        sleep_ms(listed ? POLL_FOUND_MS : POLL_FAILED_MS);
    }
}

// True once both Connected and ServicesResolved read true; a failed read counts as "not yet".
bool wait_resolved(DBusConnection *conn, const char *device) {
    uint32_t start = GetTickCount();
    uint32_t wait = g_resolve_wait_ms.load();
    for (;;) {
        if (get_bool(conn, device, DEVICE, "Connected") &&
            get_bool(conn, device, DEVICE, "ServicesResolved"))
            return true;
        if (elapsed_since(start) >= wait) return false;
        sleep_ms(RESOLVE_POLL_MS);
    }
}

// A characteristic is a path under the device containing "/char". When several carry the same
// UUID, the last one listed wins; a failed listing leaves both paths empty, and ble_open then
// fails.
void find_characteristics_locked() {
    std::vector<ObjectEntry> objects;
    std::string why;
    list_objects(g_ble.conn, &objects, &why);
    for (const ObjectEntry &o : objects) {
        if (o.path.rfind(g_ble.device_path, 0) != 0 || o.path.find("/char") == std::string::npos)
            continue;
        std::string uuid;
        if (!get_string(g_ble.conn, o.path.c_str(), CHARACTERISTIC, "UUID", &uuid)) continue;
        if (strcasecmp(uuid.c_str(), RX_UUID) == 0) {
            copy_cut(g_ble.rx_path, sizeof g_ble.rx_path, o.path.c_str());
            fprintf(stderr, "BLE Linux: Found RX characteristic at %s\n", g_ble.rx_path);
        } else if (strcasecmp(uuid.c_str(), TX_UUID) == 0) {
            copy_cut(g_ble.tx_path, sizeof g_ble.tx_path, o.path.c_str());
            fprintf(stderr, "BLE Linux: Found TX characteristic at %s\n", g_ble.tx_path);
        }
    }
}

// The ATT write header takes 3 bytes of the MTU: an MTU of 247 gives 244-byte chunks and 23 gives
// 20; a missing MTU, or one of 3 or less, falls back to BLE_DEFAULT_CHUNK.
uint16_t chunk_size_locked() {
    int mtu = 0;
    if (get_16(g_ble.conn, g_ble.tx_path, CHARACTERISTIC, "MTU", DBUS_TYPE_UINT16, GET_WAIT_MS,
               &mtu) &&
        mtu > 3)
        return static_cast<uint16_t>(mtu - 3);
    return BLE_DEFAULT_CHUNK;
}

// Builds WriteValue with the bytes and an empty options dictionary; append_fixed_array takes the
// address of the data pointer, hence &data.
bool write_chunk_locked(const uint8_t *data, uint16_t len, std::string *why) {
    DBusMessage *msg =
        dbus_message_new_method_call(BLUEZ, g_ble.tx_path, CHARACTERISTIC, "WriteValue");
    if (!msg) {
        *why = "out of memory";
        return false;
    }
    DBusMessageIter it, bytes, options;
    dbus_message_iter_init_append(msg, &it);
    // The && chain stops at the first step that fails, and the message is then released before
    // returning.
    bool built = dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &bytes) &&
                 dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, len) &&
                 dbus_message_iter_close_container(&it, &bytes) &&
                 dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &options) &&
                 dbus_message_iter_close_container(&it, &options);
    if (!built) {
        dbus_message_unref(msg);
        *why = "out of memory";
        return false;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply =
        call(g_ble.conn, g_ble.tx_path, CHARACTERISTIC, "WriteValue", WRITE_WAIT_MS, &err, msg);
    if (!reply) {
        *why = err.message ? err.message : "unknown";
        dbus_error_free(&err);
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

// Always ends IDLE and returns BLE_OK; a failed StopNotify or Disconnect is only printed, and
// without a main connection both calls are skipped.
int close_link() {
    std::unique_lock<std::mutex> lock(g_ble_mutex);
    if (g_ble.running.load()) {
        // The thread and its connection leave the state together, so that a second close
        // cannot drop the connection while the thread still reads it.
        g_ble.running.store(false);
        std::thread t = std::move(g_ble.notify_thread);
        DBusConnection *signal_conn = g_ble.signal_conn;
        g_ble.signal_conn = nullptr;
        // The mutex is released for the join: a data callback that calls a function taking
        // g_ble_mutex would otherwise keep the thread from ever finishing.
        lock.unlock();
        if (t.joinable()) t.join();
        // The signal connection is dropped only after the join, so the thread never reads a closed
        // connection.
        drop_bus(signal_conn);
        lock.lock();
    }
    // StopNotify is sent only where an RX characteristic was found.
    if (g_ble.conn && g_ble.rx_path[0])
        call_void(g_ble.conn, g_ble.rx_path, CHARACTERISTIC, "StopNotify", LONG_WAIT_MS);
    if (g_ble.conn) disconnect_locked();
    g_ble.device_path[0] = g_ble.device_name[0] = g_ble.rx_path[0] = g_ble.tx_path[0] = '\0';
    g_ble.state = BLE_STATE_IDLE;
    fprintf(stderr, "BLE Linux: Disconnected\n");
    return BLE_OK;
}

} // namespace

// Always true here; whether an adapter exists is only found out by ble_init.
bool ble_supported() {
    return true;
}

const char *ble_platform_name() {
    return "Linux";
}

// Takes effect at the next wait_resolved.
void ble_set_resolve_wait_ms(uint32_t ms) {
    g_resolve_wait_ms.store(ms);
}

uint32_t ble_reconnect_checks() {
    return g_reconnect_checks.load();
}

void ble_set_reconnect_checks(uint32_t checks) {
    g_reconnect_checks.store(checks);
}

// Repeat calls return BLE_OK at once. Thread support is set up before the first connection, since
// the receive thread and scans use libdbus from other threads.
int ble_init() {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    if (g_ble.initialised) return BLE_OK;
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = connect_bus(&err);
    if (!conn) {
        fprintf(stderr, "BLE Linux: Failed to connect to system bus: %s\n",
                err.message ? err.message : "unknown");
        dbus_error_free(&err);
        return BLE_ERR_BUS;
    }
    std::string why;
    // why is set only when the listing failed, and adapter is then empty too, so both lines print.
    std::string adapter = find_adapter(conn, &why);
    if (!why.empty())
        fprintf(stderr, "BLE Linux: Failed to get managed objects: %s\n", why.c_str());
    if (adapter.empty()) {
        fprintf(stderr, "BLE Linux: No Bluetooth adapter found\n");
        drop_bus(conn);
        return BLE_ERR_NO_ADAPTER;
    }
    g_ble.conn = conn;
    copy_cut(g_ble.adapter_path, sizeof g_ble.adapter_path, adapter.c_str());
    fprintf(stderr, "BLE Linux: Using adapter %s\n", g_ble.adapter_path);
    // An unpowered adapter is not fatal here; ble_open reads the property again and refuses while
    // it stays off.
    g_ble.powered = get_bool(conn, g_ble.adapter_path, ADAPTER, "Powered");
    if (!g_ble.powered) fprintf(stderr, "BLE Linux: Bluetooth adapter is not powered on\n");
    g_ble.initialised = true;
    g_ble.state = BLE_STATE_IDLE;
    return BLE_OK;
}

// The flag is read under the lock, which is released again because close_link takes it itself.
void ble_deinit() {
    bool initialised;
    {
        std::lock_guard<std::mutex> lock(g_ble_mutex);
        initialised = g_ble.initialised;
    }
    if (!initialised) return;
    close_link();
    // The main connection is dropped last, after close_link has used it for StopNotify and
    // Disconnect.
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    drop_bus(g_ble.conn);
    g_ble.conn = nullptr;
    g_ble.adapter_path[0] = '\0';
    g_ble.initialised = false;
}

// Takes data_mutex rather than g_ble_mutex, so it waits only for a delivery in progress.
void ble_set_data_callback(ble_data_callback_t cb, void *context) {
    std::lock_guard<std::mutex> lock(g_ble.data_mutex);
    g_ble.data_cb = cb;
    g_ble.data_context = context;
}

void ble_set_connect_callback(ble_connect_callback_t cb) {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    g_ble.connect_cb = cb;
}

void ble_set_write_callback(ble_write_callback_t cb) {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    g_ble.write_cb = cb;
}

// Blocking open: discovery and the search for the name prefix, then connect, the wait for resolved
// services, the characteristics, and notifications. Each failure leaves the state IDLE.
int ble_open(const char *name_prefix, uint32_t search_ms) {
    std::unique_lock<std::mutex> lock(g_ble_mutex);
    if (!g_ble.initialised) return BLE_ERR_NOT_INITIALISED;
    if (!g_ble.powered)
        g_ble.powered = get_bool(g_ble.conn, g_ble.adapter_path, ADAPTER, "Powered");
    if (!g_ble.powered) return BLE_ERR_NOT_POWERED;
    // A link already open or half open is closed first; close_link takes the mutex itself, hence
    // the unlock.
    if (g_ble.state != BLE_STATE_IDLE) {
        lock.unlock();
        close_link();
        lock.lock();
    }
    // A null prefix is treated as empty and so matches the first named device.
    const char *prefix = name_prefix ? name_prefix : "";
    g_ble.state = BLE_STATE_SEARCHING;
    fprintf(stderr, "BLE Linux: Starting scan for device with prefix: %s\n", prefix);
    if (!call_void(g_ble.conn, g_ble.adapter_path, ADAPTER, "StartDiscovery", LONG_WAIT_MS)) {
        g_ble.state = BLE_STATE_IDLE;
        return BLE_ERR_BUS;
    }
    // The connection and adapter path are copied so the search can run without the mutex, letting
    // other calls proceed meanwhile.
    DBusConnection *conn = g_ble.conn;
    std::string adapter = g_ble.adapter_path;
    std::string path, name;
    lock.unlock();
    bool found = search_device(conn, adapter, prefix, search_ms, &path, &name);
    lock.lock();
    // Discovery is stopped whether or not a device was found; a failure here is only printed.
    call_void(g_ble.conn, g_ble.adapter_path, ADAPTER, "StopDiscovery", LONG_WAIT_MS);
    if (!found) {
        fprintf(stderr, "BLE Linux: Device not found\n");
        g_ble.state = BLE_STATE_IDLE;
        return BLE_ERR_NOT_FOUND;
    }
    copy_cut(g_ble.device_path, sizeof g_ble.device_path, path.c_str());
    copy_cut(g_ble.device_name, sizeof g_ble.device_name, name.c_str());
    fprintf(stderr, "BLE Linux: Found device: %s at %s\n", g_ble.device_name, g_ble.device_path);

    g_ble.state = BLE_STATE_CONNECTING;
    fprintf(stderr, "BLE Linux: Connecting to %s\n", g_ble.device_name);
    // After a failed Connect there is nothing to disconnect, so only the fields are cleared.
    if (!call_void(g_ble.conn, g_ble.device_path, DEVICE, "Connect", LONG_WAIT_MS)) {
        g_ble.device_path[0] = g_ble.device_name[0] = '\0';
        g_ble.state = BLE_STATE_IDLE;
        return BLE_ERR_CONNECT;
    }
    lock.unlock();
    // path is the local copy of the device path, read without the mutex.
    bool resolved = wait_resolved(conn, path.c_str());
    lock.lock();
    if (!resolved)
        return fail_open_locked("BLE Linux: Services not resolved\n", BLE_ERR_NOT_RESOLVED);

    g_ble.state = BLE_STATE_RESOLVED;
    find_characteristics_locked();
    if (!g_ble.rx_path[0] || !g_ble.tx_path[0])
        return fail_open_locked("BLE Linux: Characteristics not found\n", BLE_ERR_CHARACTERISTICS);
    // Subscribed before notifications are switched on, so that none is missed.
    DBusConnection *signal_conn = open_signal_connection();
    // The owner's unique name lets deliver_value accept only signals sent by BlueZ; an empty owner
    // means no one holds the name, so the open fails.
    std::string bluez = signal_conn ? bluez_owner(signal_conn) : "";
    if (!signal_conn || bluez.empty()) {
        if (signal_conn) drop_bus(signal_conn);
        return fail_open_locked("BLE Linux: Failed to enable notifications\n",
                                BLE_ERR_CHARACTERISTICS);
    }
    // StartNotify goes over the main connection, after the signal connection is already
    // subscribed.
    if (!call_void(g_ble.conn, g_ble.rx_path, CHARACTERISTIC, "StartNotify", LONG_WAIT_MS)) {
        drop_bus(signal_conn);
        return fail_open_locked("BLE Linux: Failed to enable notifications\n",
                                BLE_ERR_CHARACTERISTICS);
    }
    // The thread gets its own copies of the RX path and the owner name.
    g_ble.signal_conn = signal_conn;
    g_ble.running.store(true);
    g_ble.notify_thread =
        std::thread(notification_loop, signal_conn, std::string(g_ble.rx_path), bluez);
    g_ble.state = BLE_STATE_READY;
    fprintf(stderr, "BLE Linux: Connected successfully\n");
    // Called with g_ble_mutex held, so the callback must not call any function here that takes
    // that mutex.
    if (g_ble.connect_cb) g_ble.connect_cb(BLE_STATE_READY, 0);
    return BLE_OK;
}

// Without ble_init it prints the same line and succeeds; otherwise close_link does the work.
int ble_close() {
    {
        std::lock_guard<std::mutex> lock(g_ble_mutex);
        if (!g_ble.initialised) {
            fprintf(stderr, "BLE Linux: Disconnected\n");
            return BLE_OK;
        }
    }
    return close_link();
}

int ble_write(const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    if (g_ble.state != BLE_STATE_READY) return BLE_ERR_NOT_CONNECTED;
    if (!g_ble.tx_path[0]) return BLE_ERR_CHARACTERISTICS;
    // For len 0 the MTU is not read, the loop does not run, and write_cb is still called with
    // BLE_OK returned.
    uint16_t chunk = len ? chunk_size_locked() : BLE_DEFAULT_CHUNK;
    for (uint16_t offset = 0; offset < len;) {
        // Each chunk is the rest or a full chunk, whichever is smaller: 500 bytes with chunk 244
        // are sent as 244, 244 and 12.
        uint16_t n = static_cast<uint16_t>(len - offset < chunk ? len - offset : chunk);
        std::string why;
        // A failed chunk ends the write with the earlier chunks already sent, and write_cb is not
        // called.
        if (!write_chunk_locked(data + offset, n, &why)) {
            fprintf(stderr, "BLE Linux: Write error at offset %u/%u: %s\n", offset, len,
                    why.c_str());
            return BLE_ERR_WRITE;
        }
        offset = static_cast<uint16_t>(offset + n);
    }
    // Called with 0 after a complete write, still under g_ble_mutex.
    if (g_ble.write_cb) g_ble.write_cb(0);
    return BLE_OK;
}

int ble_get_state() {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    return g_ble.state;
}

bool ble_is_powered() {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    if (!g_ble.initialised) return false;
    // Read anew each time, so the call can block up to GET_WAIT_MS; an unreadable property reports
    // off.
    g_ble.powered = get_bool(g_ble.conn, g_ble.adapter_path, ADAPTER, "Powered");
    return g_ble.powered;
}

int ble_get_device_name(char *buffer, uint16_t size) {
    std::lock_guard<std::mutex> lock(g_ble_mutex);
    // An unusable buffer also gives BLE_ERR_NOT_CONNECTED.
    if (!buffer || size == 0) return BLE_ERR_NOT_CONNECTED;
    if (!g_ble.device_name[0]) {
        buffer[0] = '\0';
        return BLE_ERR_NOT_CONNECTED;
    }
    copy_cut(buffer, size, g_ble.device_name);
    return BLE_OK;
}

// Works without ble_init too: it then opens its own connection and finds an adapter on it. Returns
// how many entries were filled.
uint32_t ble_scan_devices(ble_scan_entry_t *entries, uint32_t max, uint32_t scan_ms) {
    if (!entries || max == 0) return 0;
    // All max entries are zeroed first, so the unused ones stay empty.
    memset(entries, 0, sizeof *entries * max);
    DBusConnection *conn = nullptr;
    std::string adapter;
    {
        std::lock_guard<std::mutex> lock(g_ble_mutex);
        if (g_ble.initialised) {
            conn = g_ble.conn;
            // The extra reference keeps the shared connection alive while it is used without the
            // lock; it is released at the end.
            dbus_connection_ref(conn);
            adapter = g_ble.adapter_path;
        }
    }
    bool own = false;
    if (!conn) {
        dbus_threads_init_default();
        DBusError err;
        dbus_error_init(&err);
        conn = connect_bus(&err);
        if (!conn) {
            fprintf(stderr, "BLE Linux Scan: Failed to connect to D-Bus: %s\n",
                    err.message ? err.message : "unknown");
            dbus_error_free(&err);
            return 0;
        }
        own = true;
        std::string why;
        adapter = find_adapter(conn, &why);
        if (!why.empty())
            fprintf(stderr, "BLE Linux Scan: Failed to get managed objects: %s\n", why.c_str());
        else if (adapter.empty())
            fprintf(stderr, "BLE Linux Scan: No Bluetooth adapter found\n");
        if (adapter.empty()) {
            drop_bus(conn);
            return 0;
        }
    }
    fprintf(stderr, "BLE Linux Scan: Using adapter %s, timeout %u ms\n", adapter.c_str(), scan_ms);
    DBusError err;
    dbus_error_init(&err);
    // A failed StartDiscovery is only printed: the scan still lists the devices BlueZ already
    // knows.
    DBusMessage *reply = call(conn, adapter.c_str(), ADAPTER, "StartDiscovery", LONG_WAIT_MS, &err);
    if (reply)
        dbus_message_unref(reply);
    else
        fprintf(stderr, "BLE Linux Scan: Failed to start discovery: %s\n",
                err.message ? err.message : "unknown");
    dbus_error_free(&err);

    uint32_t count = 0;
    uint32_t start = GetTickCount();
    while (count < max) {
        std::vector<ObjectEntry> objects;
        std::string why;
        bool listed = list_objects(conn, &objects, &why);
        for (const ObjectEntry &o : objects) {
            if (count >= max) break;
            if (!is_device_path(o.path, adapter.c_str())) continue;
            std::string name;
            if (!get_string(conn, o.path.c_str(), DEVICE, "Name", &name) ||
                !is_velkaro_device_name(name.c_str()))
                continue;
            bool known = false;
            // A name counts as seen when it matches a stored entry up to the field's capacity less
            // one, so two names differing only past that length count as one.
            for (uint32_t i = 0; i < count && !known; ++i)
                known = strncmp(entries[i].name, name.c_str(), sizeof entries[i].name - 1) == 0;
            if (known) continue;
            int rssi = -100;
            // A failed RSSI read falls back to -100.
            if (!get_16(conn, o.path.c_str(), DEVICE, "RSSI", DBUS_TYPE_INT16, RSSI_WAIT_MS, &rssi))
                rssi = -100;
            copy_cut(entries[count].name, sizeof entries[count].name, name.c_str());
            // Clamped to the int8_t range: -130 is stored as -128, and 200 as 127.
            entries[count].rssi = static_cast<int8_t>(rssi < -128 ? -128 : rssi > 127 ? 127 : rssi);
            fprintf(stderr, "BLE Linux Scan: Found device %s (RSSI: %d)\n", entries[count].name,
                    rssi);
            ++count;
        }
        // Ends when the array is full or scan_ms has passed, checked after each pass, so a scan_ms
        // of 0 still makes one pass.
        if (count >= max || elapsed_since(start) >= scan_ms) break;
        sleep_ms(listed ? POLL_FOUND_MS : POLL_FAILED_MS);
    }
    dbus_error_init(&err);
    // StopDiscovery is always sent, even when starting failed; its result is ignored.
    reply = call(conn, adapter.c_str(), ADAPTER, "StopDiscovery", SCAN_STOP_WAIT_MS, &err);
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&err);
    // A connection opened here is closed; a borrowed one only loses the reference taken above.
    if (own)
        drop_bus(conn);
    else
        dbus_connection_unref(conn);
    fprintf(stderr, "BLE Linux Scan: Found %u devices total\n", count);
    return count;
}
