/*
 * Reads and edits the library's j2534.json the way the library itself resolves it. config_dir
 * finds the folder once from the environment, and load gives a parsed tree: the library's defaults
 * when the file is missing or empty, null when it does not parse. describe follows current_device
 * and current_interface, each taken as 0 when out of range, down to the name an open without a
 * name would use. run_use and note_serial find an entry among the first 16 by link letter and
 * address, change or append it, and write the whole tree back through save. Device names are also
 * checked here, before anything is loaded.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/link_kinds.h"
#include "register.h"

namespace vkpt {

namespace {

const char CONFIG_FOLDER[] = "Morlint";
const char CONFIG_FILE[] = "j2534.json";
const char DEFAULT_SN[] = "Velkaro";
const char DEFAULT_IP[] = "192.168.1.3";
// The entry scans and the 16-entry check before adding an entry both use this, so an entry past
// the sixteenth is never matched or made current.
constexpr int MAX_DEVICES = 16;  // the library reads no more
// split_name refuses a longer address instead of letting it be cut.
constexpr size_t MAX_FIELD = 63; // characters of "ip" and "device_name" it keeps

// A non-empty HOME wins, then the password database entry of the real user. Empty means no home,
// which config_dir turns into an empty folder and its callers into no file at all.
std::string home_dir() {
    if (const char *h = getenv("HOME"); h && *h) return h;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// The defaults the library writes when there is no file.
cJSON *default_config() {
    // One device with one network interface, both current at index 0; is_untouched_default
    // recognises exactly this shape later.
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

// Missing, null or non-string members read as empty, so callers can compare and concatenate
// without null checks.
std::string str_of(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// An index the library would take: the number when it lies in 0..count-1, else 0.
int index_of(const cJSON *o, const char *key, int count) {
    // For example current_device 3 with two devices gives 0, and so does -1. A count of 0 always
    // gives 0, and cJSON_GetArrayItem then yields null.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) && v->valueint >= 0 && v->valueint < count ? v->valueint : 0;
}

// A null object also yields null, which lets describe chain its lookups through a missing device
// or interface.
const cJSON *array_of(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsArray(v) ? v : nullptr;
}

// The device name an open without a name makes of an interface; empty when it makes none.
std::string open_name(const cJSON *itf) {
    // Only the first letter of "type" counts: type "n" with ip HOST gives "vk0;nHOST". An unknown
    // letter, a kind that is not direct, or an empty address member gives an empty name.
    const std::string type = str_of(itf, "type");
    const std::string ip = str_of(itf, "ip"), name = str_of(itf, "device_name");
    const LinkKind *kind = type.empty() ? nullptr : link_kind(type[0]);
    if (!kind || !kind->direct) return "";
    if (kind->address == LinkKind::ADDRESS_IP && !ip.empty())
        return "vk0;" + type.substr(0, 1) + ip;
    if (kind->address == LinkKind::ADDRESS_NAME && !name.empty())
        return "vk0;" + type.substr(0, 1) + name;
    return "";
}

// True only for exactly one device with the default "sn" and exactly one interface of type "n" at
// the default ip. The current indexes and any extra members are not looked at.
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
    // An empty file counts as missing, so it gets the defaults rather than a parse failure;
    // nothing is written here.
    exists = in.is_open() && !text.empty();
    if (!exists) return default_config();
    // The caller owns the tree and must cJSON_Delete it.
    return cJSON_Parse(text.c_str());
}

// Copies everything it reports into strings, so the tree can be freed right after. With a null
// root only path, exists and parses are set. With no "devices" array the index is 0 and the name
// is empty.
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
    // Checked on the whole tree, whichever entry is current.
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
    // A member of another type is removed and added again at the end of the object.
    cJSON_DeleteItemFromObjectCaseSensitive(o, key);
    cJSON_AddNumberToObject(o, key, value);
}

// The link letter and address of a device name that j2534.json can keep.
void split_name(const std::string &name, char &type, std::string &address) {
    if (is_relay_name(name))
        throw usage("a relay device cannot be the configured one (hosts must give its name, "
                    "user and PIN); give it with -d");
    // After this the name has a ';' followed by a letter and a non-empty address, so the indexes
    // below stay in range.
    check_device_name(name);
    size_t semi = name.find(';');
    type = name[semi + 1];
    address = name.substr(semi + 2);
    if (type == LINK_BLE_MAC) type = LINK_BLE; // a BLE address opens by the same letter as a name
    // An address of 64 characters is refused here, before the VCI is asked or the file is read.
    if (address.size() > MAX_FIELD)
        throw usage("\"" + address + "\" is longer than the 63 characters j2534.json keeps");
}

// The leading letters of a serial number that name its family; empty when none do.
std::string family_letters(const std::string &sn) {
    // For example "vk123" keeps "vk" as written, "S9" gives "S", and "123" gives none.
    if (sn.size() >= 2 && toupper(static_cast<unsigned char>(sn[0])) == 'V' &&
        toupper(static_cast<unsigned char>(sn[1])) == 'K')
        return sn.substr(0, 2);
    if (!sn.empty() && strchr("SCMNscmn", sn[0])) return sn.substr(0, 1);
    return "";
}

bool all_digits(const std::string &s) {
    // False for an empty string, so an empty "s:" or "t:" value is refused.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The text after key `key` (";u:") up to the next ';'; false when the key is missing.
bool relay_value(const std::string &name, const char *key, std::string &value) {
    // Takes the first occurrence. Without a following ';' the value runs to the end: ";u:" in
    // "vk0;h:R;u:U;s:7" gives "U".
    size_t at = name.find(key);
    if (at == std::string::npos) return false;
    at += strlen(key);
    value = name.substr(at, name.find(';', at) - at);
    return true;
}

Failure not_a_name(const std::string &name, const std::string &why) {
    return usage("\"" + name + "\" is not a device name: " + why + "; the forms are " +
                 DEVICE_NAME_FORMS);
}

void check_relay_name(const std::string &name) {
    std::string host, user, pin, type, sn;
    if (!relay_value(name, ";h:", host) || !relay_value(name, ";u:", user) ||
        !relay_value(name, ";s:", sn))
        throw not_a_name(name, "a relay name needs h:, u: and s:");
    // A ":port" after the host is dropped before the length check, so "R:80" counts as "R".
    host = host.substr(0, host.find(':'));
    if (host.empty() || host.size() > 255) throw not_a_name(name, "the relay host is empty");
    if (user.empty() || user.size() > 254) throw not_a_name(name, "the user (u:) is empty");
    // p: and t: are optional, and only the ones present are checked.
    if (relay_value(name, ";p:", pin) && pin.size() != 6)
        throw not_a_name(name, "the PIN (p:) has 6 digits");
    // The digit-count caps come first, so strtoul and strtoull convert within range before the
    // value is compared: at most 7 digits for t:, at most 15 for s:.
    if (relay_value(name, ";t:", type) &&
        (!all_digits(type) || type.size() > 7 || strtoul(type.c_str(), nullptr, 10) > 255))
        throw not_a_name(name, "the type (t:) is a number up to 255");
    if (!all_digits(sn) || sn.size() > 15 || strtoull(sn.c_str(), nullptr, 10) > 0xFFFFFFFFull)
        throw not_a_name(name, "the serial number (s:) is a number up to 4294967295");
}

// Saves `root` as j2534.json in `dir`, made when missing.
void save(const std::string &dir, const std::string &path, cJSON *root) {
    // cJSON_Print gives indented text; it is copied and freed with cJSON_free before anything that
    // can throw.
    char *text = cJSON_Print(root);
    if (!text) throw Failure(EXIT_CALL_FAILED, "out of memory");
    std::string s = text;
    cJSON_free(text);
    // mkdir makes one level only, so the parent is made first and then the folder. A folder that
    // already exists is left as it is, and the results are not checked.
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    write_file(path, s);
}

// The key of an interface's address for link letter `type`.
const char *address_key(char type) {
    // An unknown letter falls back to "device_name".
    const LinkKind *kind = link_kind(type);
    return kind && kind->address == LinkKind::ADDRESS_IP ? "ip" : "device_name";
}

// The interface of `dev` of link letter `type` at `address` (its "ip" or "device_name");
// -1 when it has none.
int interface_at(const cJSON *dev, char type, const std::string &address) {
    const char *key = address_key(type);
    const cJSON *itfs = array_of(dev, "interface");
    int k = 0;
    // k counts positions so that it matches what "current_interface" indexes. The type's first
    // letter and the address must both match exactly, case included.
    for (const cJSON *itf = itfs ? itfs->child : nullptr; itf; itf = itf->next, ++k)
        if (str_of(itf, "type").substr(0, 1) == std::string(1, type) && str_of(itf, key) == address)
            return k;
    return -1;
}

// The first of the (at most 16) entries that reaches `address` by link `type`, and which of
// its interfaces does; -1 when none.
int entry_at(const cJSON *devs, char type, const std::string &address, int &itf) {
    int n = 0;
    // Stops after 16 entries, as the library reads no more, so a later entry is never returned.
    for (const cJSON *dev = devs ? devs->child : nullptr; dev && n < MAX_DEVICES;
         dev = dev->next, ++n)
        if ((itf = interface_at(dev, type, address)) >= 0) return n;
    return -1;
}

// A new entry for one interface.
cJSON *new_entry(char type, const std::string &address, const std::string &sn) {
    cJSON *dev = cJSON_CreateObject();
    cJSON_AddStringToObject(dev, "sn", sn.c_str());
    // The only interface sits at 0. sn may be empty when the serial number is unknown.
    cJSON_AddNumberToObject(dev, "current_interface", 0);
    cJSON *itf = cJSON_CreateObject();
    cJSON_AddStringToObject(itf, "type", std::string(1, type).c_str());
    cJSON_AddStringToObject(itf, address_key(type), address.c_str());
    cJSON_AddItemToArray(cJSON_AddArrayToObject(dev, "interface"), itf);
    return dev;
}

void set_string(cJSON *o, const char *key, const std::string &value) {
    // Deleting and then adding moves the key to the end of the object.
    cJSON_DeleteItemFromObjectCaseSensitive(o, key);
    cJSON_AddStringToObject(o, key, value.c_str());
}

// Frees the tree on every exit, throws included. cJSON_Delete takes null, so a failed parse needs
// no separate check.
struct JsonGuard {
    cJSON *p;
    ~JsonGuard() { cJSON_Delete(p); }
};

} // namespace

const char DEVICE_NAME_FORMS[] =
    "vk0;nADDRESS (network), vk0;cPORT (serial port), vk0;bNAME or vk0;mMAC (BLE), "
    "vk0;h:RELAY;u:USER;s:SERIAL[;p:PIN][;t:TYPE] (relay), or N (entry N of vkpt scan)";

std::string config_dir() {
    // Computed once, on the first call; later changes of HOME or XDG_CONFIG_HOME are not seen.
    static const std::string dir = [] {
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
        // Empty when there is no base, which callers treat as no file at all.
        return base.empty() ? std::string() : base + "/" + CONFIG_FOLDER;
    }();
    return dir;
}

bool is_relay_name(const std::string &name) {
    // A ";h:" anywhere marks a relay, whatever comes before it.
    return name.find(";h:") != std::string::npos;
}

void check_device_name(const std::string &name) {
    if (is_relay_name(name)) {
        check_relay_name(name);
        return;
    }
    const size_t semi = name.find(';');
    // A ';' at position 80 or later is refused with the same message.
    if (semi == std::string::npos || semi >= 80) throw not_a_name(name, "it has no ';'");
    const char type = semi + 1 < name.size() ? name[semi + 1] : '\0';
    // std::min keeps substr from throwing when ';' is the last character; the address is then
    // empty and refused below.
    const std::string address = name.substr(std::min(name.size(), semi + 2));
    const LinkKind *kind = link_kind(type);
    if (!kind || !kind->direct || kind->dev_type == DEV_TYPE_BLUETOOTH_UUID)
        throw not_a_name(name, "the letter after ';' is n, c, b, m or h:");
    if (address.empty()) throw not_a_name(name, "the address after the letter is empty");
    // A name_max of 0 means 79.
    const size_t max = kind->name_max ? kind->name_max : 79;
    if (address.size() > max)
        throw not_a_name(name, "the library reads " + std::to_string(max) +
                                   " characters of this address, so it would open another");
}

std::string network_address(const std::string &name) {
    const size_t semi = name.find(';');
    // Only "n" names that are not relays count; "vk0;n" with no address passes these checks and
    // returns empty.
    if (is_relay_name(name) || semi == std::string::npos || semi + 2 > name.size() ||
        name[semi + 1] != LINK_TCP)
        return "";
    return name.substr(semi + 2);
}

bool serial_has_family(const std::string &sn) {
    return !family_letters(sn).empty();
}

std::string serial_text(const std::string &old, uint32_t number) {
    // For example old "S1" with 42 gives "S42", and old "" or "X1" gives "VK42".
    const std::string letters = family_letters(old);
    return (letters.empty() ? std::string("VK") : letters) + std::to_string(number);
}

std::string noted_serial(const std::string &address) {
    // Reads only. A missing file is searched as the defaults, and an unparsable one matches
    // nothing and gives "".
    const std::string dir = config_dir();
    if (dir.empty()) return "";
    bool exists = false;
    JsonGuard root{load(dir + "/" + CONFIG_FILE, exists)};
    int itf = 0;
    const cJSON *devs = array_of(root.p, "devices");
    const int n = entry_at(devs, LINK_TCP, address, itf);
    return n < 0 ? "" : str_of(cJSON_GetArrayItem(devs, n), "sn");
}

std::string note_serial(const std::string &address, uint32_t number) {
    const std::string dir = config_dir();
    if (dir.empty()) throw Failure(EXIT_CALL_FAILED, "no home folder for j2534.json");
    const std::string path = dir + "/" + CONFIG_FILE;
    bool exists = false;
    // Unlike noted_serial, a file that does not parse is refused here rather than replaced.
    JsonGuard root{load(path, exists)};
    if (!root.p)
        throw Failure(EXIT_CALL_FAILED, path + " does not parse; hosts cannot use it either "
                                               "(fix it, or remove it for the defaults)");
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(root.p, "devices");
    // A "devices" member that is not an array is replaced by an empty one.
    if (!cJSON_IsArray(devs)) {
        cJSON_DeleteItemFromObjectCaseSensitive(root.p, "devices");
        devs = cJSON_AddArrayToObject(root.p, "devices");
    }
    int itf = 0;
    const int n = entry_at(devs, LINK_TCP, address, itf);
    std::string sn;
    if (n >= 0) {
        cJSON *dev = cJSON_GetArrayItem(devs, n);
        sn = serial_text(str_of(dev, "sn"), number);
        // An unchanged sn returns without rewriting the file.
        if (sn == str_of(dev, "sn")) return sn;
        set_string(dev, "sn", sn);
    } else {
        if (cJSON_GetArraySize(devs) >= MAX_DEVICES)
            throw Failure(EXIT_CALL_FAILED, path + " holds 16 devices already; remove one");
        // The new entry is appended but not made current; current_device keeps its value.
        sn = serial_text("", number);
        cJSON_AddItemToArray(devs, new_entry(LINK_TCP, address, sn));
    }
    save(dir, path, root.p);
    return sn;
}

ConfiguredDevice configured_device() {
    const std::string dir = config_dir();
    // Without a home this is a default ConfiguredDevice: not existing, parsing, and with an empty
    // name.
    if (dir.empty()) return ConfiguredDevice{};
    const std::string path = dir + "/" + CONFIG_FILE;
    bool exists = false;
    cJSON *root = load(path, exists);
    ConfiguredDevice c = describe(path, root, exists);
    // describe copied what it needs, so the tree is freed here. cJSON_Delete takes the null of a
    // failed parse.
    cJSON_Delete(root);
    return c;
}

cJSON *user_config_key(const char *key) {
    const std::string dir = config_dir();
    if (dir.empty()) return nullptr;
    bool exists = false;
    JsonGuard root{load(dir + "/" + CONFIG_FILE, exists)};
    // Only a file that exists counts; the built-in defaults never supply a key.
    const cJSON *v = exists ? cJSON_GetObjectItemCaseSensitive(root.p, key) : nullptr;
    // A deep copy that the caller owns, since the tree is freed on return.
    return v ? cJSON_Duplicate(v, true) : nullptr;
}

std::vector<std::string> configured_addresses() {
    std::vector<std::string> found;
    const std::string dir = config_dir();
    if (dir.empty()) return found;
    bool exists = false;
    JsonGuard root{load(dir + "/" + CONFIG_FILE, exists)};
    const cJSON *devs = array_of(root.p, "devices");
    int n = 0;
    // Only the first 16 entries, as in entry_at. Each "n" interface with a non-empty ip is kept
    // once, in file order.
    for (const cJSON *dev = devs ? devs->child : nullptr; dev && n < MAX_DEVICES;
         dev = dev->next, ++n) {
        const cJSON *itfs = array_of(dev, "interface");
        for (const cJSON *itf = itfs ? itfs->child : nullptr; itf; itf = itf->next) {
            const std::string ip = str_of(itf, "ip");
            if (str_of(itf, "type").substr(0, 1) == "n" && !ip.empty() &&
                std::find(found.begin(), found.end(), ip) == found.end())
                found.push_back(ip);
        }
    }
    return found;
}

void note_untouched_default(const ConfiguredDevice &c) {
    // Goes to standard error, beside the failure it explains.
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
    // Runs the same checks run_use will, before the library is loaded, so a relay name, a
    // malformed name or an over-long address ends in a usage failure. N is first turned into the
    // scanned name.
    split_name(scanned_device_name(o.args[0]), type, address);
}

int run_use(const Options &o, cJSON *result, const AskSerial &ask) {
    const std::string dir = config_dir();
    if (dir.empty()) throw Failure(EXIT_CALL_FAILED, "no home folder for j2534.json");
    const std::string path = dir + "/" + CONFIG_FILE;

    // The VCI is asked first; the file is read, changed and replaced at once after that.
    std::string name, address, asked;
    char type = 0;
    uint32_t serial = 0;
    bool have_serial = false;
    if (!o.args.empty()) {
        name = scanned_device_name(o.args[0]);
        split_name(name, type, address);
        // A failed ask is not fatal: the reason stays in asked, and the device is still made
        // current.
        have_serial = ask(name, serial, asked);
    }

    bool exists = false;
    cJSON *root = load(path, exists);
    if (!root)
        throw Failure(EXIT_CALL_FAILED, path + " does not parse; hosts cannot use it either "
                                               "(fix it, or remove it for the defaults)");
    JsonGuard guard{root};

    std::string sn;
    if (!o.args.empty()) {
        cJSON *devs = cJSON_GetObjectItemCaseSensitive(root, "devices");
        if (!cJSON_IsArray(devs)) {
            cJSON_DeleteItemFromObjectCaseSensitive(root, "devices");
            devs = cJSON_AddArrayToObject(root, "devices");
        }
        // An entry that already reaches the device becomes current; else a new one is added.
        int found_itf = 0;
        // Matching uses the letter from split_name, so a vk0;m name finds an entry that was made
        // for the same address with b.
        int found = entry_at(devs, type, address, found_itf);
        if (found < 0) {
            if (cJSON_GetArraySize(devs) >= MAX_DEVICES)
                throw Failure(EXIT_CALL_FAILED, path + " holds 16 devices already; remove one");
            cJSON_AddItemToArray(
                devs, new_entry(type, address, have_serial ? serial_text("", serial) : ""));
            // The new entry is the last one, and it becomes current.
            found = cJSON_GetArraySize(devs) - 1;
        } else {
            cJSON *dev = cJSON_GetArrayItem(devs, found);
            // The interface that matched becomes current, so an entry that reaches the device by a
            // second interface switches to it.
            set_number(dev, "current_interface", found_itf);
            // Without a serial number, the entry's sn is left as it was.
            if (have_serial) set_string(dev, "sn", serial_text(str_of(dev, "sn"), serial));
        }
        set_number(root, "current_device", found);
        // Read back from the entry, so when the ask failed this is the sn that was already there,
        // or empty for a new entry.
        sn = str_of(cJSON_GetArrayItem(devs, found), "sn");
        // Saved even when the entry was already current and unchanged.
        save(dir, path, root);
    }

    // Described from the tree in memory, so it reports what was just saved, or the file as read
    // when no device was given.
    const ConfiguredDevice c = describe(path, root, true);
    if (o.json) {
        cJSON_AddStringToObject(result, "current", c.name.c_str());
        cJSON_AddNumberToObject(result, "device", c.index);
        cJSON_AddStringToObject(result, "config", path.c_str());
        cJSON_AddBoolToObject(result, "default", c.untouched_default);
        if (!o.args.empty()) cJSON_AddStringToObject(result, "sn", sn.c_str());
        // sn_error appears only when a device was given and the ask failed.
        if (!o.args.empty() && !have_serial)
            cJSON_AddStringToObject(result, "sn_error", asked.c_str());
        return EXIT_OK;
    }
    // An empty name is printed as a relay.
    fprintf(out(), "current device: %s (device %d in %s)\n",
            c.name.empty() ? "a relay (hosts must name it)" : c.name.c_str(), c.index,
            path.c_str());
    if (!o.args.empty()) {
        fprintf(out(), "hosts that open without a name, and vkpt without -d, now get it\n");
        if (have_serial)
            fprintf(out(), "serial number %u, kept as \"%s\" (what flashing needs)\n", serial,
                    sn.c_str());
        else
            fprintf(stderr,
                    "vkpt: could not ask %s for its serial number (%s); flashing needs it: run "
                    "\"vkpt use\" again while the VCI runs its application\n",
                    name.c_str(), asked.c_str());
    } else if (c.untouched_default) {
        // Shown only when no device was given and the file still holds the defaults.
        fprintf(out(), "this is the untouched default: pick yours with \"vkpt scan\", then "
                       "\"vkpt use N\" (or \"vkpt use vk0;nADDRESS\")\n");
    }
    return EXIT_OK;
}

} // namespace vkpt
