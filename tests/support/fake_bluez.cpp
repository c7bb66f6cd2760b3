/*
 * Runs a private D-Bus daemon and a dbusmock process loaded with a BlueZ template, and points the
 * system-bus address environment variable at that daemon. Tests then drive the mock through method
 * calls on its interface. get() keeps one instance for the process; its constructor starts both
 * children and waits until the name org.bluez is owned, stopping everything if a step fails. Each
 * helper builds a Call, appends D-Bus arguments and sends it synchronously on the private
 * connection, so a failed call becomes a test failure rather than a crash. fresh_ble_vci resets
 * the mock, then adds an adapter and one VCI device that points at a simulator address.
 */
#include "fake_bluez.h"

#include "vci_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

const char MOCK_IFACE[] = "org.bluez.Mock";

// Starts argv[0] with stdout on out_fd (or /dev/null); it dies with this process.
int spawn(const std::vector<std::string> &args, int out_fd) {
    // The parent returns the child's pid. A failed fork returns −1, which end() ignores.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child gets SIGTERM if the test process dies, so no daemon outlives it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    // stderr goes to /dev/null unless FAKE_BLUEZ_VERBOSE is set.
    if (!getenv("FAKE_BLUEZ_VERBOSE")) dup2(null_fd, 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit keeps a child whose exec failed from running the test process's exit handlers.
    _exit(127);
}

void end(int &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Reaps the child. Setting pid to −1 makes a second call do nothing.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

// One method call of the mock's interface, its reply released with it.
struct FakeBluez::Call {
    DBusMessage *msg;
    DBusMessage *reply = nullptr;
    Call(const char *path, const char *iface, const char *member)
        : msg(dbus_message_new_method_call("org.bluez", path, iface, member)) {}
    explicit Call(const char *member) : Call("/org/bluez", MOCK_IFACE, member) {}
    ~Call() {
        dbus_message_unref(msg);
        if (reply) dbus_message_unref(reply);
    }
    bool run(void *conn) {
        DBusError err;
        dbus_error_init(&err);
        // Waits up to 5000 ms for the reply. On failure the test is marked failed and run returns
        // false, leaving reply null.
        reply = dbus_connection_send_with_reply_and_block(static_cast<DBusConnection *>(conn), msg,
                                                          5000, &err);
        if (!reply) {
            ADD_FAILURE() << "fake BlueZ: " << dbus_message_get_member(msg) << ": "
                          << (err.message ? err.message : "?");
            dbus_error_free(&err);
        }
        return reply != nullptr;
    }
};

FakeBluez &FakeBluez::get() {
    // Built on first use and destroyed at process exit, which stops both children.
    static FakeBluez instance;
    return instance;
}

FakeBluez::FakeBluez() {
    if (!start()) stop();
}

FakeBluez::~FakeBluez() {
    stop();
}

bool FakeBluez::start() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    // --print-address=1 writes the bus address to fd 1, which spawn has set to the pipe's write
    // end.
    bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" BLE_SIM_DIR "/bus.conf", "--nofork",
                      "--print-address=1"},
                     pipe_fds[1]);
    // Closing the parent's copy lets read see end of file if the daemon exits without printing.
    close(pipe_fds[1]);
    std::string line;
    pollfd p = {pipe_fds[0], POLLIN, 0};
    char c;
    // Reads one byte at a time until a newline, giving up after 5 seconds without data.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0 &&
           read(pipe_fds[0], &c, 1) == 1)
        line += c;
    close(pipe_fds[0]);
    if (line.empty() || line.back() != '\n') return false;
    address_ = line.substr(0, line.size() - 1);
    // Set before the mock is spawned, so both the mock and the code under test connect to this
    // daemon as the system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    mock_pid_ = spawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", BLE_SIM_DIR "/bluez_vci.py"}, -1);

    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_connection_open_private(address_.c_str(), &err);
    // Registering on the bus is needed before name-owner queries.
    if (!conn || !dbus_bus_register(conn, &err)) {
        dbus_error_free(&err);
        if (conn) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
        return false;
    }
    conn_ = conn;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Checks every 10 ms, for up to 10 seconds, until the mock has claimed org.bluez.
    while (!dbus_bus_name_has_owner(conn, "org.bluez", nullptr)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void FakeBluez::stop() {
    if (conn_) {
        // A private libdbus connection has to be closed before its last unref.
        dbus_connection_close(static_cast<DBusConnection *>(conn_));
        dbus_connection_unref(static_cast<DBusConnection *>(conn_));
        conn_ = nullptr;
    }
    // The mock is ended before the bus it is connected to.
    end(mock_pid_);
    end(bus_pid_);
}

void FakeBluez::reset() {
    Call c("/", "org.freedesktop.DBus.Mock", "Reset");
    c.run(conn_);
}

void FakeBluez::add_adapter(const std::string &name) {
    Call c("AddAdapter");
    const char *n = name.c_str(), *alias = "host";
    dbus_message_append_args(c.msg, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &alias,
                             DBUS_TYPE_INVALID);
    c.run(conn_);
}

std::string FakeBluez::add_vci(const std::string &name, const std::string &mac,
                               const std::string &vci_host, uint16_t vci_port) {
    Call c("AddVci");
    const char *adapter = "hci0", *m = mac.c_str(), *n = name.c_str(), *h = vci_host.c_str();
    dbus_uint16_t port = vci_port;
    dbus_message_append_args(c.msg, DBUS_TYPE_STRING, &adapter, DBUS_TYPE_STRING, &m,
                             DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &h, DBUS_TYPE_UINT16, &port,
                             DBUS_TYPE_INVALID);
    const char *path = "";
    if (c.run(conn_))
        dbus_message_get_args(c.reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    return path;
}

void FakeBluez::set_fault(const std::string &name, int value) {
    Call c("SetFault");
    const char *n = name.c_str();
    dbus_int32_t v = value;
    dbus_message_append_args(c.msg, DBUS_TYPE_STRING, &n, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
    c.run(conn_);
}

void FakeBluez::set_powered(const std::string &adapter, bool on) {
    Call c("SetPowered");
    const char *a = adapter.c_str();
    dbus_bool_t b = on;
    dbus_message_append_args(c.msg, DBUS_TYPE_STRING, &a, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    c.run(conn_);
}

void FakeBluez::forge_notify(const std::string &path, const std::vector<uint8_t> &value) {
    // Sends PropertiesChanged directly from this connection, bypassing the mock. The body is the
    // interface name, a dict whose Value is a byte array, and an empty invalidated-properties
    // list.
    DBusMessage *sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.DBus.Properties",
                                               "PropertiesChanged");
    DBusMessageIter it, dict, entry, variant, bytes, none;
    dbus_message_iter_init_append(sig, &it);
    const char *iface = "org.bluez.GattCharacteristic1", *key = "Value";
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &bytes);
    const uint8_t *data = value.data();
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data,
                                         static_cast<int>(value.size()));
    dbus_message_iter_close_container(&variant, &bytes);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&it, &dict);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &none);
    dbus_message_iter_close_container(&it, &none);
    dbus_connection_send(static_cast<DBusConnection *>(conn_), sig, nullptr);
    // Flushing makes sure the signal has left before the function returns.
    dbus_connection_flush(static_cast<DBusConnection *>(conn_));
    dbus_message_unref(sig);
}

void FakeBluez::notify(const std::string &path, const std::vector<uint8_t> &value) {
    Call c("Notify");
    const char *p = path.c_str();
    const uint8_t *bytes = value.data();
    dbus_message_append_args(c.msg, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                             &bytes, static_cast<int>(value.size()), DBUS_TYPE_INVALID);
    c.run(conn_);
}

std::vector<std::vector<uint8_t>> FakeBluez::take_written() {
    std::vector<std::vector<uint8_t>> out;
    Call c("TakeWritten");
    if (!c.run(conn_)) return out;
    DBusMessageIter it, outer, inner;
    dbus_message_iter_init(c.reply, &it);
    dbus_message_iter_recurse(&it, &outer);
    // The reply is an array of byte arrays. Iteration stops at the first element that is not an
    // array, which includes the end of the outer array.
    while (dbus_message_iter_get_arg_type(&outer) == DBUS_TYPE_ARRAY) {
        const uint8_t *data = nullptr;
        int len = 0;
        dbus_message_iter_recurse(&outer, &inner);
        dbus_message_iter_get_fixed_array(&inner, &data, &len);
        out.emplace_back(data, data + len);
        dbus_message_iter_next(&outer);
    }
    return out;
}

bool fresh_ble_vci(const std::string &name, const std::string &sim_addr) {
    FakeBluez &bluez = FakeBluez::get();
    // Returns false when the daemon or mock could not be started. Otherwise it succeeds only if
    // the mock returned a device path.
    if (!bluez.running()) return false;
    bluez.reset();
    bluez.add_adapter();
    return !bluez.add_vci(name, "C0:FF:EE:00:12:34", sim_addr, vcisim::VCI_TCP_PORT).empty();
}

} // namespace testsupport
