#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "register.h"

namespace vkpt {

namespace {

const char CONFIG_FOLDER[] = "Morlint";
const char CONFIG_FILE[] = "j2534.json";
const char DEFAULT_SN[] = "Velkaro";
const char DEFAULT_IP[] = "192.168.1.3";
constexpr int MAX_DEVICES = 16;  // the library reads no more
constexpr size_t MAX_FIELD = 63; // characters of "ip" and "device_name" it keeps

Failure usage(const std::string &msg) {
    return Failure(EXIT_USAGE, msg);
}

std::string home_dir() {
    if (const char *h = getenv("HOME"); h && *h) return h;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// The defaults the library writes when there is no file.
cJSON *default_config() {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "current_device", 0);
    cJSON *dev = cJSON_CreateObject();
    cJSON_AddStringToObject(dev, "sn", DEFAULT_SN);
    cJSON_AddNumberToObject(dev, "current_interface", 0);
    cJSON *itf = cJSON_CreateObject();
    cJSON_AddStringToObject(itf, "type", "n");
    cJSON_AddStringToObject(itf, "ip", DEFAULT_IP);
    cJSON_AddItemToArray(cJSON_AddArrayToObject(dev, "interface"), itf);
    cJSON_AddItemToArray(cJSON_AddArrayToObject(root, "devices"), dev);
    return root;
}

std::string str_of(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// An index the library would take: the number when it lies in 0..count-1, else 0.
int index_of(const cJSON *o, const char *key, int count) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) && v->valueint >= 0 && v->valueint < count ? v->valueint : 0;
}

const cJSON *array_of(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsArray(v) ? v : nullptr;
}

// The device name an open without a name makes of an interface; empty when it makes none.
std::string open_name(const cJSON *itf) {
    const std::string type = str_of(itf, "type");
    const std::string ip = str_of(itf, "ip"), name = str_of(itf, "device_name");
    if (type.empty()) return "";
    if (type[0] == 'n' && !ip.empty()) return "vk0;n" + ip;
    if ((type[0] == 'b' || type[0] == 'c') && !name.empty())
        return "vk0;" + type.substr(0, 1) + name;
    return "";
}

bool is_untouched_default(const cJSON *root) {
    const cJSON *devs = array_of(root, "devices");
    if (!devs || cJSON_GetArraySize(devs) != 1) return false;
    const cJSON *dev = cJSON_GetArrayItem(devs, 0);
    const cJSON *itfs = array_of(dev, "interface");
    if (str_of(dev, "sn") != DEFAULT_SN || !itfs || cJSON_GetArraySize(itfs) != 1) return false;
    const cJSON *itf = cJSON_GetArrayItem(itfs, 0);
    return str_of(itf, "type") == "n" && str_of(itf, "ip") == DEFAULT_IP;
}

// The file's JSON, the defaults when there is none; null when it does not parse.
cJSON *load(const std::string &path, bool &exists) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    exists = in.is_open() && !text.empty();
    if (!exists) return default_config();
    return cJSON_Parse(text.c_str());
}

ConfiguredDevice describe(const std::string &path, const cJSON *root, bool exists) {
    ConfiguredDevice c;
    c.path = path;
    c.exists = exists;
    c.parses = root != nullptr;
    if (!root) return c;
    const cJSON *devs = array_of(root, "devices");
    c.index = index_of(root, "current_device", devs ? cJSON_GetArraySize(devs) : 0);
    const cJSON *dev = devs ? cJSON_GetArrayItem(devs, c.index) : nullptr;
    const cJSON *itfs = array_of(dev, "interface");
    const cJSON *itf =
        itfs
            ? cJSON_GetArrayItem(itfs, index_of(dev, "current_interface", cJSON_GetArraySize(itfs)))
            : nullptr;
    c.name = itf ? open_name(itf) : "";
    c.untouched_default = is_untouched_default(root);
    return c;
}

// Sets a number member, keeping its place when it is there.
void set_number(cJSON *o, const char *key, int value) {
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (cJSON_IsNumber(v)) {
        cJSON_SetNumberValue(v, value);
        return;
    }
    cJSON_DeleteItemFromObjectCaseSensitive(o, key);
    cJSON_AddNumberToObject(o, key, value);
}

// The link letter and address of a device name as PassThruOpen takes it.
void split_name(const std::string &name, char &type, std::string &address) {
    size_t semi = name.find(';');
    if (name.find(";h:") != std::string::npos)
        throw usage("a relay device cannot be the configured one (hosts must give its name, "
                    "user and PIN); give it with -d");
    if (semi == std::string::npos || semi + 2 > name.size())
        throw usage("\"" + name + "\" is not a device name (vk0;nADDRESS, vk0;cPORT, vk0;bNAME)");
    type = name[semi + 1];
    address = name.substr(semi + 2);
    if (type == 'm') type = 'b'; // a BLE address opens by the same letter as a name
    if (type != 'n' && type != 'c' && type != 'b')
        throw usage("\"" + name +
                    "\": the configuration keeps network (n), serial (c) and BLE (b) "
                    "devices only");
    if (address.size() > MAX_FIELD)
        throw usage("\"" + address + "\" is longer than the 63 characters j2534.json keeps");
}

} // namespace

std::string config_dir() {
#ifdef __APPLE__
    std::string base = home_dir();
    if (!base.empty()) base += "/Library/Application Support";
#else
    std::string base;
    if (const char *x = getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (std::string h = home_dir(); !h.empty())
        base = h + "/.config";
#endif
    return base.empty() ? "" : base + "/" + CONFIG_FOLDER;
}

ConfiguredDevice configured_device() {
    const std::string dir = config_dir();
    if (dir.empty()) return ConfiguredDevice{};
    const std::string path = dir + "/" + CONFIG_FILE;
    bool exists = false;
    cJSON *root = load(path, exists);
    ConfiguredDevice c = describe(path, root, exists);
    cJSON_Delete(root);
    return c;
}

void note_untouched_default(const ConfiguredDevice &c) {
    fprintf(stderr,
            "vkpt: the configured device is still the default %s; pick yours with \"vkpt scan\" "
            "and \"vkpt use N\", or name one with -d\n",
            c.name.c_str());
}

void validate_use(const Options &o) {
    if (o.args.size() > 1) throw usage("use takes one device: N or NAME");
    if (o.args.empty()) return;
    char type = 0;
    std::string address;
    split_name(scanned_device_name(o.args[0]), type, address);
}

int run_use(const Options &o, cJSON *result) {
    const std::string dir = config_dir();
    if (dir.empty()) throw Failure(EXIT_CALL_FAILED, "no home folder for j2534.json");
    const std::string path = dir + "/" + CONFIG_FILE;
    bool exists = false;
    cJSON *root = load(path, exists);
    if (!root)
        throw Failure(EXIT_CALL_FAILED, path + " does not parse; hosts cannot use it either "
                                               "(fix it, or remove it for the defaults)");
    struct Guard {
        cJSON *p;
        ~Guard() { cJSON_Delete(p); }
    } guard{root};

    if (!o.args.empty()) {
        const std::string name = scanned_device_name(o.args[0]);
        char type = 0;
        std::string address;
        split_name(name, type, address);
        const char *key = type == 'n' ? "ip" : "device_name";
        cJSON *devs = cJSON_GetObjectItemCaseSensitive(root, "devices");
        if (!cJSON_IsArray(devs)) {
            cJSON_DeleteItemFromObjectCaseSensitive(root, "devices");
            devs = cJSON_AddArrayToObject(root, "devices");
        }
        // An entry that already reaches the device becomes current; else a new one is added.
        int found = -1, found_itf = 0, n = 0;
        for (cJSON *dev = devs->child; dev && found < 0 && n < MAX_DEVICES; dev = dev->next, ++n) {
            const cJSON *itfs = array_of(dev, "interface");
            int k = 0;
            for (const cJSON *itf = itfs ? itfs->child : nullptr; itf; itf = itf->next, ++k)
                if (str_of(itf, "type").substr(0, 1) == std::string(1, type) &&
                    str_of(itf, key) == address) {
                    found = n;
                    found_itf = k;
                    break;
                }
        }
        if (found < 0) {
            if (cJSON_GetArraySize(devs) >= MAX_DEVICES)
                throw Failure(EXIT_CALL_FAILED, path + " holds 16 devices already; remove one");
            cJSON *dev = cJSON_CreateObject();
            cJSON_AddStringToObject(dev, "sn", "");
            cJSON_AddNumberToObject(dev, "current_interface", 0);
            cJSON *itf = cJSON_CreateObject();
            cJSON_AddStringToObject(itf, "type", std::string(1, type).c_str());
            cJSON_AddStringToObject(itf, key, address.c_str());
            cJSON_AddItemToArray(cJSON_AddArrayToObject(dev, "interface"), itf);
            cJSON_AddItemToArray(devs, dev);
            found = cJSON_GetArraySize(devs) - 1;
        } else {
            set_number(cJSON_GetArrayItem(devs, found), "current_interface", found_itf);
        }
        set_number(root, "current_device", found);

        char *text = cJSON_Print(root);
        if (!text) throw Failure(EXIT_CALL_FAILED, "out of memory");
        std::string s = text;
        cJSON_free(text);
        mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        write_file(path, s);
    }

    const ConfiguredDevice c = describe(path, root, true);
    if (o.json) {
        cJSON_AddStringToObject(result, "current", c.name.c_str());
        cJSON_AddNumberToObject(result, "device", c.index);
        cJSON_AddStringToObject(result, "config", path.c_str());
        cJSON_AddBoolToObject(result, "default", c.untouched_default);
        return EXIT_OK;
    }
    fprintf(out(), "current device: %s (device %d in %s)\n",
            c.name.empty() ? "a relay (hosts must name it)" : c.name.c_str(), c.index,
            path.c_str());
    if (!o.args.empty())
        fprintf(out(), "hosts that open without a name, and vkpt without -d, now get it\n");
    else if (c.untouched_default)
        fprintf(out(), "this is the untouched default: pick yours with \"vkpt scan\", then "
                       "\"vkpt use N\" (or \"vkpt use vk0;nADDRESS\")\n");
    return EXIT_OK;
}

} // namespace vkpt
