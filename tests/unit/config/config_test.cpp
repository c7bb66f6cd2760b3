// Configuration store: file location, load rules, save format, accessors.
#include "config/j2534_config.h"
#include "log/j2534_log.h"
#include "platform/config_dir.h"

#include "test_support.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::config_home;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Prints obj as formatted text, frees that text and deletes obj, so the caller gives up the tree.
// A null print gives an empty string.
std::string print_json(cJSON *obj) {
    char *text = cJSON_Print(obj);
    std::string s = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(obj);
    return s;
}

// "type" is added first and the other fields follow in the order given; tests compare printed text
// with the saved file byte for byte, so order matters.
cJSON *iface_json(const char *type, std::vector<std::pair<const char *, const char *>> fields) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "type", type);
    for (auto &f : fields)
        cJSON_AddStringToObject(o, f.first, f.second);
    return o;
}

// Keys follow the order sn, current_interface, interface, and the array takes ownership of each
// item passed in.
cJSON *device_json(const char *sn, int current, std::vector<cJSON *> ifaces) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "sn", sn);
    cJSON_AddNumberToObject(o, "current_interface", current);
    cJSON *list = cJSON_AddArrayToObject(o, "interface");
    for (cJSON *i : ifaces)
        cJSON_AddItemToArray(list, i);
    return o;
}

cJSON *config_json(int current, std::vector<cJSON *> devices) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "current_device", current);
    cJSON *list = cJSON_AddArrayToObject(o, "devices");
    for (cJSON *d : devices)
        cJSON_AddItemToArray(list, d);
    return o;
}

// Builds the file the store writes for defaults: one device holding one n interface with an ip.
std::string default_file_text() {
    return print_json(
        config_json(0, {device_json("Velkaro", 0, {iface_json("n", {{"ip", "192.168.1.3"}})})}));
}

// stat follows symbolic links, so a link to a directory counts as one.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a FIFO, a directory or a dangling link at p all count as
// existing.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(j2534_config_get_path(), nullptr);
        path = j2534_config_get_path();
        dir = j2534_config_get_dir();
        // The result is ignored because the directory may already exist.
        mkdir(dir.c_str(), 0755);
        memset(&cfg, 0x55, sizeof cfg); // load must overwrite everything
    }

    // Replaces the file at the store's path with text and returns load's code.
    int load_text(const std::string &text) {
        write_file(path, text);
        return j2534_config_load(&cfg);
    }

    std::string path, dir;
    j2534_config_t cfg;
};

// The dir and path are computed once and cached. After XDG_CONFIG_HOME changes, both calls return
// the same pointers with the old text.
TEST(ConfigPaths, CachedUnderXdgConfigHome) {
    const char *d = j2534_config_get_dir();
    const char *p = j2534_config_get_path();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(d), config_home() + "/Morlint");
    EXPECT_EQ(std::string(p), config_home() + "/Morlint/j2534.json");

    std::string saved = config_home();
    setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
    EXPECT_EQ(j2534_config_get_dir(), d);
    EXPECT_EQ(j2534_config_get_path(), p);
    EXPECT_EQ(std::string(p), saved + "/Morlint/j2534.json");
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

// The uncached lookup, one environment per row.
TEST(ConfigPaths, BaseDirLookup) {
    std::string xdg = config_home();
    const char *home_env = getenv("HOME");
    std::string home = home_env ? home_env : "";
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string pw_home = pw->pw_dir;

    struct Case {
        const char *xdg;  // nullptr: unset
        const char *home; // nullptr: unset
        std::string want;
    } cases[] = {
        {"/x/cfg", "/h", "/x/cfg"},
        {"", "/h", "/h/.config"},
        {nullptr, "/h/u", "/h/u/.config"},
        {nullptr, nullptr, pw_home + "/.config"},
    };
    // The lookup tries XDG_CONFIG_HOME if it is set and non-empty, then HOME plus "/.config", and
    // without HOME the password entry's home plus "/.config".
    for (const Case &c : cases) {
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        char buf[1024];
        EXPECT_TRUE(config_base_dir(buf, sizeof buf));
        EXPECT_EQ(std::string(buf), c.want) << (c.xdg ? c.xdg : "(unset)");
    }
    setenv("XDG_CONFIG_HOME", "/a/rather/long/base", 1);
    char small[8];
    // A base longer than the buffer makes the lookup fail instead of writing a cut path.
    EXPECT_FALSE(config_base_dir(small, sizeof small));

    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    home_env ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

TEST(ConfigPaths, MakeDirChainCreatesParents) {
    std::string base = config_home() + "/chain";
    std::string deep = base + "/a/b/c";
    // A trailing slash is accepted, and each missing parent from chain down to c is created.
    EXPECT_EQ(config_make_dir_chain((deep + "/").c_str()), 0);
    EXPECT_TRUE(is_dir(base + "/a"));
    EXPECT_TRUE(is_dir(deep));
    // Already there: the last creation reports it, nothing breaks.
    EXPECT_EQ(config_make_dir_chain(deep.c_str()), -1);
    EXPECT_TRUE(is_dir(deep));
}

TEST_F(ConfigFile, MissingFileCreatesDirectoryAndDefaults) {
    unlink(path.c_str());
    rmdir(dir.c_str());
    ASSERT_FALSE(is_dir(dir));
    // With neither the file nor its directory present, load creates the directory, writes the
    // defaults and returns 0.
    ASSERT_EQ(j2534_config_load(&cfg), 0);
    EXPECT_TRUE(is_dir(dir));
    EXPECT_EQ(read_file(path), default_file_text());
    EXPECT_STREQ(j2534_config_get_current_ip(&cfg), "192.168.1.3");

    j2534_config_t want;
    j2534_config_set_defaults(&want);
    // Compared byte for byte, so load must fill every byte that set_defaults fills, including
    // those the 0x55 fill covered.
    EXPECT_EQ(memcmp(&cfg, &want, sizeof cfg), 0);
}

TEST_F(ConfigFile, EmptyOrOverLargeFileIsReplacedByDefaults) {
    std::string small = R"({"devices":[{"sn":"BIG"}]})";
    // over is 1048577 bytes, one past 1 MiB. Both it and the empty text are replaced by defaults
    // and load still returns 0.
    std::string over = small + std::string(1048577 - small.size(), ' ');
    for (const std::string &text : {std::string(), over}) {
        unlink((path + ".bak").c_str());
        ASSERT_EQ(load_text(text), 0) << text.size();
        EXPECT_EQ(read_file(path), default_file_text()) << text.size();
        EXPECT_STREQ(j2534_config_get_current_sn(&cfg), "Velkaro");
        // An over-large file keeps the user's list aside; an empty one has none.
        if (text.empty()) {
            EXPECT_FALSE(exists(path + ".bak"));
        } else {
            EXPECT_EQ(read_file(path + ".bak"), over);
        }
    }
    unlink((path + ".bak").c_str());
    // Exactly 1 MiB is still read.
    std::string limit = small + std::string(1048576 - small.size(), ' ');
    ASSERT_EQ(load_text(limit), 0);
    EXPECT_STREQ(j2534_config_get_current_sn(&cfg), "BIG");
    EXPECT_EQ(read_file(path).size(), 1048576u);
}

TEST_F(ConfigFile, UnreadablePathLoadsDefaults) {
    unlink(path.c_str());
    // A directory at the path: load still returns 0 and fills in defaults.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0); // opens, but cannot be read or written
    EXPECT_EQ(j2534_config_load(&cfg), 0);
    EXPECT_STREQ(j2534_config_get_current_ip(&cfg), "192.168.1.3");
    rmdir(path.c_str());
}

// A FIFO (or a directory) at the path is never opened for reading or writing:
// a FIFO without a peer would block every load.
TEST_F(ConfigFile, NonRegularFileIsNeitherReadNorWritten) {
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    int rc = 1;
    // The helper reports whether the call finished or stayed blocked on the FIFO.
    EXPECT_TRUE(testsupport::runs_without_blocking(path, [&] { rc = j2534_config_load(&cfg); }))
        << "load blocked on a FIFO";
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(j2534_config_get_current_ip(&cfg), "192.168.1.3");

    j2534_config_t defaults;
    j2534_config_set_defaults(&defaults);
    int save_rc = 0;
    EXPECT_TRUE(testsupport::runs_without_blocking(path, [&] {
        save_rc = j2534_config_save(&defaults);
    })) << "save blocked on a FIFO";
    // Save refuses the FIFO with -1, and the checks below show it neither replaced the FIFO nor
    // made a backup.
    EXPECT_EQ(save_rc, -1);

    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(path + ".bak"));
    unlink(path.c_str());

    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(j2534_config_load(&cfg), 0);
    EXPECT_EQ(j2534_config_save(&defaults), -1);
    EXPECT_TRUE(is_dir(path));
    EXPECT_FALSE(exists(path + ".bak"));
    rmdir(path.c_str());
}

// A regular file that cannot be used is renamed to j2534.json.bak before the defaults are
// written; earlier backups move up to .bak.1 .. .bak.4, and when that fails the file stays.
TEST_F(ConfigFile, UnusableFileIsMovedAsideNeverLost) {
    const std::string bak = path + ".bak";
    const std::string user = R"({"devices":[{"sn":"MINE"}]})";
    // Each n adds n more spaces past the limit, so every over-large file, and so every backup, can
    // be told apart.
    auto over = [&](int n) { return user + std::string(1048577 - user.size() + n, ' '); };
    // backup(0) is j2534.json.bak and backup(n) is j2534.json.bak.n.
    auto backup = [&](int n) { return n ? bak + "." + std::to_string(n) : bak; };

    // Two unusable files in a row: both kept, the newer as .bak.
    write_file(bak, "older backup");
    // The first load shifts "older backup" from .bak to .bak.1 and moves over(1) to .bak. The
    // second shifts again: .bak.2 holds the older backup, .bak.1 over(1) and .bak over(2).
    ASSERT_EQ(load_text(over(1)), 0);
    ASSERT_EQ(load_text(over(2)), 0);
    EXPECT_EQ(read_file(path), default_file_text());
    EXPECT_EQ(read_file(backup(0)), over(2));
    EXPECT_EQ(read_file(backup(1)), over(1));
    EXPECT_EQ(read_file(backup(2)), "older backup");
    // The last five are kept.
    for (int n = 3; n <= 6; ++n)
        ASSERT_EQ(load_text(over(n)), 0);
    // After six loads, .bak through .bak.4 hold over(6) down to over(2); over(1) and the older
    // backup have dropped off, and .bak.5 is never made.
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(read_file(backup(n)), over(6 - n)) << n;
    EXPECT_FALSE(exists(backup(5)));

    // No way to move it aside (the oldest backup's name holds a folder that cannot be
    // removed, so no backup moves up): nothing is written.
    unlink(backup(4).c_str());
    // .bak.4 becomes a non-empty directory that the rotation cannot replace.
    ASSERT_EQ(mkdir(backup(4).c_str(), 0755), 0);
    write_file(backup(4) + "/x", "");
    // Load still returns 0 with defaults in memory, but the file keeps over(7) and .bak keeps
    // over(6).
    ASSERT_EQ(load_text(over(7)), 0);
    EXPECT_STREQ(j2534_config_get_current_sn(&cfg), "Velkaro");
    EXPECT_EQ(read_file(path), over(7));
    EXPECT_EQ(read_file(backup(0)), over(6));
    unlink((backup(4) + "/x").c_str());
    rmdir(backup(4).c_str());
    for (int n = 0; n < 4; ++n)
        unlink(backup(n).c_str());
}

// A file with mode 0 cannot be read, so it is moved to .bak and defaults are written in its place.
TEST_F(ConfigFile, UnreadableFileIsMovedAside) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files without read permission";
    }
    const std::string bak = path + ".bak";
    const std::string user = R"({"devices":[{"sn":"MINE"}]})";
    write_file(path, user);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(j2534_config_load(&cfg), 0);
    EXPECT_STREQ(j2534_config_get_current_sn(&cfg), "Velkaro");
    EXPECT_EQ(read_file(path), default_file_text());
    // The backup keeps mode 0, so its permission is restored before it is read.
    ASSERT_EQ(chmod(bak.c_str(), 0600), 0);
    EXPECT_EQ(read_file(bak), user);
    unlink(bak.c_str());
}

// For broken JSON, load returns -1, leaves the file as it was and still fills cfg with the
// one-device defaults.
TEST_F(ConfigFile, MalformedFileFailsAndIsLeftAlone) {
    const char *texts[] = {
        R"({"current_device": 1,)",
        R"({"devices":[{"sn":"A"},]})",
        "not json",
        R"({"devices":[{"sn":"unterminated)",
    };
    for (const char *text : texts) {
        // Refilled each round, so the defaults checked come from this load and not from the
        // previous one.
        memset(&cfg, 0x55, sizeof cfg);
        EXPECT_EQ(load_text(text), -1) << text;
        EXPECT_EQ(read_file(path), text);
        EXPECT_STREQ(j2534_config_get_current_sn(&cfg), "Velkaro") << text;
        EXPECT_EQ(cfg.device_count, 1);
    }
}

TEST_F(ConfigFile, WrongJsonTypesAreTolerated) {
    struct Case {
        const char *text;
        std::function<void(const j2534_config_t &)> check;
    } cases[] = {
        {R"({"current_device":0,"devices":{"sn":"X"}})",
         [](const j2534_config_t &c) {
             EXPECT_EQ(c.device_count, 1);
             EXPECT_STREQ(c.devices[0].sn, "Velkaro");
         }},
        {R"([{"sn":"X"}])",
         [](const j2534_config_t &c) {
             EXPECT_EQ(c.device_count, 1);
             EXPECT_STREQ(c.devices[0].sn, "Velkaro");
         }},
        {R"({"devices":[5,{"sn":"B"}]})",
         [](const j2534_config_t &c) {
             EXPECT_EQ(c.device_count, 2);
             EXPECT_STREQ(c.devices[0].sn, "");
             EXPECT_EQ(c.devices[0].interface_count, 0);
             EXPECT_STREQ(c.devices[1].sn, "B");
         }},
        {R"({"current_device":"1","devices":[{"sn":"A","current_interface":"1",
             "interface":[{"type":"n","ip":"10.0.0.1"},{"type":"h","ip":"10.0.0.2"}]},{"sn":"B"}]})",
         [](const j2534_config_t &c) {
             EXPECT_EQ(c.device_count, 2);
             EXPECT_EQ(c.current_device, 0);
             EXPECT_EQ(c.devices[0].current_interface, 0);
             EXPECT_EQ(c.devices[0].interface_count, 2);
         }},
        {R"({"devices":[{"sn":123,"interface":[{"type":5,"ip":7,"pin":1234,"device_name":null}]}]})",
         [](const j2534_config_t &c) {
             EXPECT_STREQ(c.devices[0].sn, "");
             ASSERT_EQ(c.devices[0].interface_count, 1);
             const j2534_interface_t &i = c.devices[0].interfaces[0];
             EXPECT_EQ(i.type, 0);
             EXPECT_STREQ(i.ip, "");
             EXPECT_STREQ(i.pin, "");
             EXPECT_STREQ(i.device_name, "");
         }},
        {R"({"devices":[{"sn":"A","interface":{"type":"n"}}]})",
         [](const j2534_config_t &c) { EXPECT_EQ(c.devices[0].interface_count, 0); }},
        {R"({"devices":[{"sn":"A","interface":["n",{"type":"b","device_name":"VK-1"}]}]})",
         [](const j2534_config_t &c) {
             ASSERT_EQ(c.devices[0].interface_count, 2);
             EXPECT_EQ(c.devices[0].interfaces[0].type, 0);
             EXPECT_EQ(c.devices[0].interfaces[1].type, 'b');
             EXPECT_STREQ(c.devices[0].interfaces[1].device_name, "VK-1");
         }},
        {R"({"Devices":[{"sn":"A"}],"devices":[{"SN":"B","sn":"C"}]})",
         [](const j2534_config_t &c) {
             EXPECT_EQ(c.device_count, 1);
             EXPECT_STREQ(c.devices[0].sn, "C");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(load_text(c.text), 0);
        c.check(cfg);
        EXPECT_EQ(read_file(path), c.text); // a parsed file is never rewritten
    }
}

TEST_F(ConfigFile, DeviceAndInterfaceListsAreCapped) {
    cJSON *ifaces = cJSON_CreateArray();
    for (int i = 0; i < 5; ++i)
        cJSON_AddItemToArray(ifaces,
                             iface_json("n", {{"ip", ("10.0.0." + std::to_string(i)).c_str()}}));
    cJSON *devices = cJSON_CreateArray();
    // 17 devices and 5 interfaces on the first one: load keeps the first 16 devices and the first
    // 4 interfaces and drops the rest.
    for (int d = 0; d < 17; ++d) {
        cJSON *dev = cJSON_CreateObject();
        cJSON_AddStringToObject(dev, "sn", ("SN" + std::to_string(d)).c_str());
        if (d == 0) cJSON_AddItemToObject(dev, "interface", ifaces);
        cJSON_AddItemToArray(devices, dev);
    }
    cJSON *root = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "devices", devices);

    ASSERT_EQ(load_text(print_json(root)), 0);
    EXPECT_EQ(cfg.device_count, 16);
    EXPECT_STREQ(cfg.devices[15].sn, "SN15");
    EXPECT_EQ(cfg.devices[0].interface_count, 4);
    EXPECT_STREQ(cfg.devices[0].interfaces[3].ip, "10.0.0.3");
}

TEST_F(ConfigFile, OutOfRangeIndicesBecomeZero) {
    struct Case {
        int current_device, current_interface;
        int want_device, want_interface;
    } cases[] = {
        {5, 1, 0, 1}, {2, 2, 0, 0}, {-1, -3, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 1},
    };
    for (const Case &c : cases) {
        cJSON *d0 = device_json(
            "A", c.current_interface,
            {iface_json("n", {{"ip", "10.0.0.1"}}), iface_json("n", {{"ip", "10.0.0.2"}})});
        cJSON *root = config_json(c.current_device, {d0, device_json("B", 0, {})});
        ASSERT_EQ(load_text(print_json(root)), 0);
        EXPECT_EQ(cfg.current_device, c.want_device) << c.current_device;
        EXPECT_EQ(cfg.devices[0].current_interface, c.want_interface) << c.current_interface;
    }

    // With an empty device list the index is 0, but no device exists, so both getters return null.
    ASSERT_EQ(load_text(R"({"current_device":3,"devices":[]})"), 0);
    EXPECT_EQ(cfg.device_count, 0);
    EXPECT_EQ(cfg.current_device, 0);
    EXPECT_EQ(j2534_config_get_current_device(&cfg), nullptr);
    EXPECT_EQ(j2534_config_get_current_ip(&cfg), nullptr);
}

TEST_F(ConfigFile, StringsAreTruncatedAndTerminated) {
    std::string long_sn(100, 's'), long_ip(64, 'i'), fit_name(63, 'd');
    cJSON *root =
        config_json(0, {device_json(long_sn.c_str(), 0,
                                    {iface_json("hub", {{"ip", long_ip.c_str()},
                                                        {"device_name", fit_name.c_str()},
                                                        {"pin", "123456789"}}),
                                     iface_json("", {{"ip", "10.0.0.1"}, {"pin", "1"}})})});
    ASSERT_EQ(load_text(print_json(root)), 0);
    const j2534_device_t &d = cfg.devices[0];
    // sn and ip keep at most 63 characters, so 100 and 64 become 63, and a name of 63 fits whole.
    // The PIN keeps 7 characters.
    EXPECT_EQ(std::string(d.sn), long_sn.substr(0, 63));
    EXPECT_EQ(std::string(d.interfaces[0].ip), long_ip.substr(0, 63));
    EXPECT_EQ(std::string(d.interfaces[0].device_name), fit_name);
    EXPECT_STREQ(d.interfaces[0].pin, "1234567");
    // Only the first character of the type string is stored: "hub" gives 'h', and "" gives 0.
    EXPECT_EQ(d.interfaces[0].type, 'h');
    EXPECT_EQ(d.interfaces[1].type, 0);

    // An interface without a usable type gives nothing through the accessors.
    cfg.devices[0].current_interface = 1;
    EXPECT_EQ(j2534_config_get_current_ip(&cfg), nullptr);
    EXPECT_EQ(j2534_config_get_current_pin(&cfg), nullptr);
}

TEST_F(ConfigFile, SaveWritesKeysInOrderAndOmitsUnusedFields) {
    j2534_config_t c;
    memset(&c, 0, sizeof c);
    c.current_device = 1;
    c.device_count = 2;
    j2534_device_t &a = c.devices[0];
    strcpy(a.sn, "VK100");
    a.current_interface = 2;
    a.interface_count = 5; // only 4 are written
    a.interfaces[0] = {'n', "10.0.0.7", "ignored", "ignored"};
    a.interfaces[1] = {'h', "relay.example", "ignored", "9999"};
    a.interfaces[2] = {'b', "ignored", "VK-BLE", "ignored"};
    a.interfaces[3] = {'c', "", "/dev/ttyACM0", ""};
    j2534_device_t &b = c.devices[1];
    b.interface_count = 2;
    b.interfaces[0] = {'h', "", "", ""};
    b.interfaces[1] = {0, "10.0.0.8", "x", "1"};

    // Save writes an interface's fields by type. n writes ip only, h writes ip and pin, b and c
    // write device_name only, and type 0 writes an empty type with no fields. Empty strings are
    // left out, as the bare h entry shows. The count of 5 is cut to 4.
    ASSERT_EQ(j2534_config_save(&c), 0);
    std::string want = print_json(
        config_json(1, {device_json("VK100", 2,
                                    {iface_json("n", {{"ip", "10.0.0.7"}}),
                                     iface_json("h", {{"ip", "relay.example"}, {"pin", "9999"}}),
                                     iface_json("b", {{"device_name", "VK-BLE"}}),
                                     iface_json("c", {{"device_name", "/dev/ttyACM0"}})}),
                        device_json("", 0, {iface_json("h", {}), iface_json("", {})})}));
    EXPECT_EQ(read_file(path), want);
}

// device_count 20 is saved as 16, and an interface_count of -1 is saved as an empty list that
// loads back as 0. Apart from these two, the reloaded record matches byte for byte.
TEST_F(ConfigFile, SaveClampsCountsAndRoundTrips) {
    j2534_config_t c;
    memset(&c, 0, sizeof c);
    c.device_count = 20;
    for (int d = 0; d < 16; ++d) {
        snprintf(c.devices[d].sn, sizeof c.devices[d].sn, "C%02d", d);
        c.devices[d].interface_count = d == 1 ? -1 : 1;
        c.devices[d].interfaces[0] = {'n', "10.1.1.1", "", ""};
    }
    c.devices[1].interfaces[0] = {};
    c.devices[2].current_interface = 0;
    c.devices[3].interfaces[0] = {'h', "relay", "", "0042"};
    c.current_device = 3;
    ASSERT_EQ(j2534_config_save(&c), 0);

    ASSERT_EQ(j2534_config_load(&cfg), 0);
    c.device_count = 16;
    c.devices[1].interface_count = 0;
    EXPECT_EQ(memcmp(&cfg, &c, sizeof c), 0);
    // A PIN is kept as text, so leading zeros survive the round trip.
    EXPECT_STREQ(j2534_config_get_current_pin(&cfg), "0042");
}

TEST_F(ConfigFile, LogLevelIsReadAppliedAndNeverSaved) {
    struct Case {
        const char *value;
        int want;
    } cases[] = {{"9", 4}, {"-5", -1}, {"2", 2}, {"0", 0}, {"\"1\"", 0}};
    j2534_config_apply_log_level(3);
    // Rows run in order. A value above 4 clamps to 4, one below -1 clamps to -1, and values in
    // range are applied as they are.
    for (const Case &c : cases) {
        std::string text =
            std::string(R"({"log_level":)") + c.value + R"(,"devices":[{"sn":"L"}]})";
        ASSERT_EQ(load_text(text), 0);
        EXPECT_EQ(g_log_level.load(), c.want) << c.value;
    }
    ASSERT_EQ(j2534_config_save(&cfg), 0);
    cJSON *saved = cJSON_Parse(read_file(path).c_str());
    ASSERT_NE(saved, nullptr);
    // The level read from the file never appears in the saved file.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(saved, "log_level"), nullptr);
    cJSON_Delete(saved);

    j2534_config_apply_log_level(-9);
    EXPECT_EQ(g_log_level.load(), -1);
    j2534_config_apply_log_level(42);
    EXPECT_EQ(g_log_level.load(), 4);

    // Forced: the file no longer decides (the flag stays set for this process).
    j2534_config_force_log_level(7);
    EXPECT_EQ(g_log_level.load(), 4);
    j2534_config_force_log_level(1);
    ASSERT_EQ(load_text(R"({"log_level":4})"), 0);
    EXPECT_EQ(g_log_level.load(), 1);
    j2534_config_apply_log_level(3);
}

TEST_F(ConfigFile, InfoLineNamesThePathFromLevelTwo) {
    write_file(path, R"({"devices":[]})");
    int saved = g_log_level.load();
    // At level 2 and above, load prints one info line with the config path to standard output; at
    // level 1 it prints nothing.
    for (int level : {2, 1}) {
        g_log_level.store(level);
        testing::internal::CaptureStdout();
        ASSERT_EQ(j2534_config_load(&cfg), 0);
        std::string out = testing::internal::GetCapturedStdout();
        if (level >= 2) {
            auto lines = testsupport::split_lines(out);
            ASSERT_EQ(lines.size(), 1u) << out;
            EXPECT_EQ(testsupport::strip_timestamp(lines[0]), "I pt_dll config path: " + path);
        } else {
            EXPECT_EQ(out, "");
        }
    }
    // Restores the level the process had, since g_log_level is shared by every test.
    g_log_level.store(saved);
}

TEST(ConfigRecord, Accessors) {
    j2534_config_t c;
    j2534_config_set_defaults(&c);
    j2534_interface_t &i = c.devices[0].interfaces[0];

    struct Case {
        j2534_interface_t iface;
        const char *ip, *pin;
    } cases[] = {
        {{'n', "10.0.0.1", "", "77"}, "10.0.0.1", nullptr},
        {{'h', "relay", "", ""}, "relay", "472915"},
        {{'h', "", "", "1234"}, nullptr, "1234"},
        {{'b', "10.0.0.1", "VK", "1"}, nullptr, nullptr},
        {{'c', "10.0.0.1", "/dev/ttyS0", ""}, nullptr, nullptr},
        {{0, "10.0.0.1", "", "1"}, nullptr, nullptr},
    };
    // ip is given for n and h interfaces with a non-empty ip. pin is given only for h: the stored
    // PIN, or the store's default when empty. b, c and type 0 give null for both.
    for (const Case &k : cases) {
        i = k.iface;
        const char *ip = j2534_config_get_current_ip(&c);
        const char *pin = j2534_config_get_current_pin(&c);
        EXPECT_STREQ(ip, k.ip) << k.iface.type;
        EXPECT_STREQ(pin, k.pin) << k.iface.type;
        if (ip) {
            EXPECT_EQ(ip, i.ip); // points into the record
        }
    }
    EXPECT_STREQ(j2534_config_get_current_sn(&c), "Velkaro");
    EXPECT_EQ(j2534_config_get_current_interface(&c.devices[0]), &c.devices[0].interfaces[0]);

    // An empty serial counts as none, and an interface or device index past the count, or below 0,
    // gives null.
    c.devices[0].sn[0] = '\0';
    EXPECT_EQ(j2534_config_get_current_sn(&c), nullptr);
    c.devices[0].current_interface = 1;
    EXPECT_EQ(j2534_config_get_current_interface(&c.devices[0]), nullptr);
    c.current_device = 1;
    EXPECT_EQ(j2534_config_get_current_device(&c), nullptr);
    c.current_device = -1;
    EXPECT_EQ(j2534_config_get_current_device(&c), nullptr);

    // Each accessor, load and save take a null record; the getters return null, load and save
    // return -1, and set_defaults returns without effect.
    EXPECT_EQ(j2534_config_get_current_device(nullptr), nullptr);
    EXPECT_EQ(j2534_config_get_current_interface(nullptr), nullptr);
    EXPECT_EQ(j2534_config_get_current_ip(nullptr), nullptr);
    EXPECT_EQ(j2534_config_get_current_pin(nullptr), nullptr);
    EXPECT_EQ(j2534_config_get_current_sn(nullptr), nullptr);
    EXPECT_EQ(j2534_config_load(nullptr), -1);
    EXPECT_EQ(j2534_config_save(nullptr), -1);
    j2534_config_set_defaults(nullptr);
}

TEST(ConfigRecord, AddDeviceAppendsUntilFull) {
    j2534_config_t c;
    j2534_config_set_defaults(&c);
    j2534_device_t d{};
    strcpy(d.sn, "NEW");
    d.interface_count = 1;
    d.interfaces[0] = {'c', "", "/dev/ttyUSB0", ""};

    // The device is copied to the end of the list and its index returned; the existing entries are
    // left in place.
    EXPECT_EQ(j2534_config_add_device(&c, &d), 1);
    EXPECT_EQ(c.device_count, 2);
    EXPECT_EQ(memcmp(&c.devices[1], &d, sizeof d), 0);
    EXPECT_STREQ(c.devices[0].sn, "Velkaro");
    for (int n = 2; n < 16; ++n)
        ASSERT_EQ(j2534_config_add_device(&c, &d), n);

    j2534_config_t before = c;
    // At 16 devices the add returns -1 and leaves the record unchanged byte for byte.
    EXPECT_EQ(j2534_config_add_device(&c, &d), -1);
    EXPECT_EQ(memcmp(&c, &before, sizeof c), 0);
    EXPECT_EQ(j2534_config_add_device(nullptr, &d), -1);
    EXPECT_EQ(j2534_config_add_device(&c, nullptr), -1);
}

TEST(ConfigRecord, BootTypeFromSerialNumber) {
    struct Case {
        const char *sn;
        boot_type_t want;
    } cases[] = {
        {nullptr, 0},     {"", 0},       {"VK1234", 0xFF01}, {"vK1", 0xFF01},   {"Vk", 0xFF01},
        {"vk", 0xFF01},   {"V", 0},      {"VX12", 0},        {"S1234", 0xFF04}, {"sK12", 0xFF04},
        {"C001", 0xFF06}, {"c", 0xFF06}, {"M7", 0xFF0A},     {"m7", 0xFF0A},    {"N12", 0xFF05},
        {"n12", 0xFF05},  {"X12", 0},    {"KV12", 0},        {"1VK", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(j2534_config_get_boot_type(c.sn), c.want) << (c.sn ? c.sn : "(null)");
}

} // namespace

namespace {

// What one line for a slot without a log file writes to standard output and standard error.
std::pair<std::string, std::string> console_of_one_line() {
    std::string dir = config_home();
    std::string out_path = dir + "/console.out", err_path = dir + "/console.err";
    // stdio is flushed before the descriptors are swapped and again before they are restored, so
    // buffered text lands in the right file.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Ending slot 9's session leaves it without a log file, so the line goes to the console choice
    // set by the last load.
    log_session_end(9);
    log_line(9, 'E', "pt_dll", "where %d\n", 9);
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {out, err, saved_out, saved_err})
        close(fd);
    return {read_file(out_path), read_file(err_path)};
}

} // namespace

// Lines without a log file go to standard output, standard error or nowhere, as "console" in
// the file says; J2534VK_CONSOLE overrides the file.
TEST_F(ConfigFile, ConsoleFromTheFileAndTheEnvironment) {
    const std::string line = "  0 E pt_dll where 9\n";
    struct Case {
        const char *file; // the "console" value, or nullptr for none
        const char *env;  // J2534VK_CONSOLE, or nullptr when unset
        const char *to;   // "out", "err" or "" (nowhere)
    } cases[] = {
        {nullptr, nullptr, "out"},      {"\"stdout\"", nullptr, "out"},
        {"\"stderr\"", nullptr, "err"}, {"\"off\"", nullptr, ""},
        {"\"loud\"", nullptr, "out"},   {"3", nullptr, "out"},
        {"\"off\"", "stdout", "out"},   {nullptr, "stderr", "err"},
        {"\"stderr\"", "off", ""},      {"\"off\"", "bogus", ""},
    };
    for (const Case &c : cases) {
        if (c.env)
            setenv("J2534VK_CONSOLE", c.env, 1);
        else
            unsetenv("J2534VK_CONSOLE");
        std::string console = c.file ? std::string(R"("console":)") + c.file + "," : "";
        ASSERT_EQ(load_text("{" + console + R"("devices":[{"sn":"C"}]})"), 0);
        auto [out, err] = console_of_one_line();
        std::string where = std::string(c.file ? c.file : "-") + " " + (c.env ? c.env : "-");
        EXPECT_EQ(out, std::string(c.to) == "out" ? line : "") << where;
        EXPECT_EQ(err, std::string(c.to) == "err" ? line : "") << where;
    }
    unsetenv("J2534VK_CONSOLE");
    // Leaves the file with console set to stdout for the tests that follow.
    ASSERT_EQ(load_text(R"({"console":"stdout"})"), 0);
}

// log_max_mb: 1 or more is the limit, 0 none; anything else is refused with a W line and
// the default kept (which a file of 1.2 MB stays under).
TEST_F(ConfigFile, LogMaxMbIsRead) {
    struct Case {
        const char *value;
        bool capped;
        bool warned;
    };
    // 1200 lines of about 1000 bytes add up to roughly 1.2 MB. With a 1 MB cap the file stays at
    // or under 1 MiB and notes that only error lines follow. 1.9 caps like 1, while 0.5, -2 and
    // "8" warn and keep 64.
    const Case cases[] = {
        {"1", true, false},  {"0", false, false},    {"0.5", false, true},
        {"-2", false, true}, {"\"8\"", false, true}, {"1.9", true, false},
    };
    const std::string payload(1000, 'x');
    int n = 0;
    for (const Case &c : cases) {
        // Each case writes to its own folder, so every log file starts empty.
        const std::string folder = config_home() + "/maxmb" + std::to_string(n++);
        mkdir(folder.c_str(), 0755);
        ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
        ASSERT_EQ(load_text(std::string(R"({"log_max_mb":)") + c.value + "}"), 0);
        char path[1200];
        log_dev_path(0, path, sizeof path);
        for (int i = 0; i < 1200; ++i)
            log_line(0, 'I', "pt_dll", "%d %s\n", i, payload.c_str());
        log_dev_close(0);
        std::string text = read_file(path);
        EXPECT_EQ(text.find("log_max_mb 1: error lines only\n") != std::string::npos, c.capped)
            << c.value;
        EXPECT_EQ(text.size() <= 1048576u, c.capped) << c.value;
        EXPECT_EQ(text.find("W pt_dll config: log_max_mb is 0 (no limit) or at least 1; using "
                            "64\n") != std::string::npos,
                  c.warned)
            << c.value;
    }
    // Restores a limit of 64 for the tests that follow.
    ASSERT_EQ(load_text(R"({"log_max_mb":64})"), 0);
}
