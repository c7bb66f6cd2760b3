// Configuration store: "j2534.json" in the per-user configuration directory.
#include "config/j2534_config.h"

#include "common/copy_cut.h"
#include "common/link_kinds.h"
#include "log/j2534_log.h"
#include "platform/config_dir.h"
#include "platform/fs.h"

#include <atomic>
#include <cctype>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Size of every cached path buffer; join reports failure rather than keep a path that would need
// this many characters or more.
constexpr size_t PATH_SIZE = 1024;
// Files larger than this (1048576 bytes) are treated as unusable by read_whole, so load moves them
// aside and writes defaults.
constexpr long MAX_FILE_SIZE = 1048576;
constexpr const char *TAG = "pt_dll";
// Returned by j2534_config_get_current_pin for a relay interface whose pin field is empty.
constexpr const char *DEFAULT_PIN = "472915";
constexpr const char *CONFIG_FOLDER = "Morlint";

// Set only by j2534_config_force_log_level; once set, j2534_config_load ignores the file's
// "log_level" key.
std::atomic<bool> s_log_level_forced{false};

// The cached paths: written once under s_path_mutex, then only read. A lookup
// that finds nothing leaves its flag clear so a later call tries again.
std::mutex s_path_mutex;
std::atomic<bool> s_dir_ready{false};
std::atomic<bool> s_path_ready{false};
// Plain bool, read and written only under s_path_mutex; it lets a later call reuse the base
// directory when only the join after it failed.
bool s_base_ready = false;
char s_base_dir[PATH_SIZE];
char s_config_dir[PATH_SIZE];
char s_config_path[PATH_SIZE];

// Writes "a<sep>b"; false when snprintf fails or the result was cut (n >= PATH_SIZE), so a cut
// path is never marked ready.
bool join(char *out, const char *a, const char *b) {
    int n = snprintf(out, PATH_SIZE, "%s%c%s", a, config_path_sep, b);
    return n >= 0 && static_cast<size_t>(n) < PATH_SIZE;
}

// Caller holds s_path_mutex.
bool compute_dir_locked() {
    // A relaxed load is enough here because the mutex is held; the release store below is what
    // lock-free readers pair with.
    if (s_dir_ready.load(std::memory_order_relaxed)) return true;
    if (!s_base_ready) {
        if (!config_base_dir(s_base_dir, sizeof s_base_dir)) return false;
        s_base_ready = true;
    }
    if (!join(s_config_dir, s_base_dir, CONFIG_FOLDER)) return false;
    // Pairs with the acquire load in j2534_config_get_dir, so a reader that skips the lock sees
    // s_config_dir fully written.
    s_dir_ready.store(true, std::memory_order_release);
    return true;
}

// A record field as a terminated string, even if the caller left it unterminated.
template <size_t N> struct field_str {
    // One byte more than the field, so a field filled to all N characters without a terminator
    // still ends in one: field_str<8> of an 8-character pin gives 8 characters and '\0'.
    char text[N + 1];
    explicit field_str(const char (&f)[N]) {
        size_t n = strnlen(f, N);
        memcpy(text, f, n);
        text[n] = '\0';
    }
};

// Clamps a caller-supplied count into 0..max, so build_json never indexes past the arrays even
// when the struct holds a negative or oversized count.
int clamp_count(int32_t count, int max) {
    if (count < 0) return 0;
    return count > max ? max : count;
}

// Returns nullptr for a non-object; the cJSON_Is* checks that follow are false for nullptr, so a
// missing key and a wrong type are handled alike.
const cJSON *get_item(const cJSON *obj, const char *key) {
    return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}

// Leaves dst untouched for a non-string; since the parse_* functions zero the record first, such a
// field stays empty. Over-long strings are cut to fit.
void copy_json_str(char *dst, size_t size, const cJSON *item) {
    if (cJSON_IsString(item) && item->valuestring) copy_cut(dst, size, item->valuestring);
}

void parse_interface(j2534_interface_t *iface, const cJSON *obj) {
    memset(iface, 0, sizeof *iface);
    const cJSON *type = get_item(obj, "type");
    // Only the first character of "type" is kept; an empty string leaves type as 0, which
    // link_kind matches to no row.
    if (cJSON_IsString(type) && type->valuestring && type->valuestring[0])
        iface->type = type->valuestring[0];
    copy_json_str(iface->ip, sizeof iface->ip, get_item(obj, "ip"));
    copy_json_str(iface->device_name, sizeof iface->device_name, get_item(obj, "device_name"));
    copy_json_str(iface->pin, sizeof iface->pin, get_item(obj, "pin"));
}

void parse_device(j2534_device_t *dev, const cJSON *obj) {
    memset(dev, 0, sizeof *dev);
    copy_json_str(dev->sn, sizeof dev->sn, get_item(obj, "sn"));
    const cJSON *cur = get_item(obj, "current_interface");
    if (cJSON_IsNumber(cur)) dev->current_interface = cur->valueint;
    const cJSON *list = get_item(obj, "interface");
    if (cJSON_IsArray(list)) {
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, list) {
            // Interfaces past J2534_CONFIG_MAX_INTERFACES are dropped without a warning.
            if (dev->interface_count == J2534_CONFIG_MAX_INTERFACES) break;
            parse_interface(&dev->interfaces[dev->interface_count++], el);
        }
    }
    // A missing or out-of-range index falls back to 0, including when the list is empty (count 0).
    if (dev->current_interface < 0 || dev->current_interface >= dev->interface_count)
        dev->current_interface = 0;
}

enum class file_state {
    read,     // the text is in the buffer
    missing,  // no file, or an empty one: the defaults are written
    unusable, // a regular file that cannot be read or is over the limit: moved aside first
    keep,     // not a regular file, or no memory: defaults, the file is left alone
};

// The whole file in a heap buffer. Only regular files are opened, so a FIFO
// or device at the path cannot block the caller.
file_state read_whole(const char *path, std::unique_ptr<char[]> *out, size_t *len) {
    fs_info info;
    // Any stat failure counts as missing, so load writes defaults at the path.
    if (!fs_stat(path, &info)) return file_state::missing;
    if (info.kind != fs_kind::regular) return file_state::keep;
    FILE *f = fs_fopen(path, "rb");
    if (!f) return file_state::unusable;
    // Stays unusable for a failed seek, a negative ftell, a size over the limit or a short read.
    file_state state = file_state::unusable;
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        // An empty file is treated like a missing one, so the defaults are written over it without
        // a backup.
        if (size == 0) {
            state = file_state::missing;
        } else if (size > 0 && size <= MAX_FILE_SIZE && fseek(f, 0, SEEK_SET) == 0) {
            // nothrow turns an allocation failure into keep instead of an exception escaping into
            // the caller.
            std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
            size_t n = static_cast<size_t>(size);
            if (!buf) {
                state = file_state::keep;
            } else if (fread(buf.get(), 1, n, f) == n) {
                *out = std::move(buf);
                *len = n;
                state = file_state::read;
            }
        }
    }
    fclose(f);
    return state;
}

// "<path>.bak" for 0, "<path>.bak.<n>" for older ones; false when it does not fit.
bool backup_name(char *out, size_t size, const char *path, int n) {
    // Example: for "x/j2534.json", n = 0 gives "x/j2534.json.bak" and n = 2 gives
    // "x/j2534.json.bak.2".
    int len = n ? snprintf(out, size, "%s.bak.%d", path, n) : snprintf(out, size, "%s.bak", path);
    return len >= 0 && static_cast<size_t>(len) < size;
}

// Renames the file to "<path>.bak" so the defaults do not overwrite the user's list. Earlier
// backups move up to "<path>.bak.1" .. ".bak.4"; the oldest beyond that is removed. An existing
// backup is never overwritten: when one cannot be moved, the file stays where it is.
bool move_aside(const char *path) {
    constexpr int KEEP = 5;
    char from[PATH_SIZE + 16], to[PATH_SIZE + 16];
    fs_info info;
    if (!backup_name(to, sizeof to, path, KEEP - 1)) return false;
    // Removes ".bak.4" to free the last place before the chain shifts up.
    if (fs_stat(to, &info)) remove(to);
    // Runs from the oldest down: n = 3 moves ".bak.3" to ".bak.4", and the last pass, n = 0, moves
    // ".bak" to ".bak.1". A move whose target still exists is skipped, so nothing is overwritten.
    for (int n = KEEP - 2; n >= 0; --n) {
        if (!backup_name(from, sizeof from, path, n) || !backup_name(to, sizeof to, path, n + 1))
            return false;
        if (fs_stat(from, &info) && !fs_stat(to, &info)) fs_rename(from, to);
    }
    // When ".bak" is still there because it could not be moved up, this returns false and load
    // keeps the defaults in memory without saving.
    if (!backup_name(to, sizeof to, path, 0) || fs_stat(to, &info) || fs_rename(path, to) != 0)
        return false;
    log_line(0, 'W', TAG, "config file unusable, moved to %s\n", to);
    return true;
}

// Builds the file's object; NULL when cJSON fails to allocate.
cJSON *build_json(const j2534_config_t *cfg) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON *devices = nullptr;
    // devices is assigned inside the condition, so it is only used after the array was added.
    bool ok = cJSON_AddNumberToObject(root, "current_device", cfg->current_device) &&
              (devices = cJSON_AddArrayToObject(root, "devices")) != nullptr;
    int device_count = clamp_count(cfg->device_count, J2534_CONFIG_MAX_DEVICES);
    for (int d = 0; ok && d < device_count; ++d) {
        const j2534_device_t &dev = cfg->devices[d];
        cJSON *obj = cJSON_CreateObject();
        // An object that failed to join the array is not owned by root and is deleted here; one
        // that joined is freed with root.
        if (!obj || !cJSON_AddItemToArray(devices, obj)) {
            cJSON_Delete(obj);
            ok = false;
            break;
        }
        cJSON *list = nullptr;
        ok = cJSON_AddStringToObject(obj, "sn", field_str<64>(dev.sn).text) &&
             cJSON_AddNumberToObject(obj, "current_interface", dev.current_interface) &&
             (list = cJSON_AddArrayToObject(obj, "interface")) != nullptr;
        int iface_count = clamp_count(dev.interface_count, J2534_CONFIG_MAX_INTERFACES);
        for (int i = 0; ok && i < iface_count; ++i) {
            const j2534_interface_t &it = dev.interfaces[i];
            cJSON *io = cJSON_CreateObject();
            if (!io || !cJSON_AddItemToArray(list, io)) {
                cJSON_Delete(io);
                ok = false;
                break;
            }
            char type[2] = {it.type, '\0'};
            field_str<64> ip(it.ip);
            field_str<8> pin(it.pin);
            field_str<64> name(it.device_name);
            const LinkKind *kind = link_kind(it.type);
            // Chooses keys by the letter's row: 'n' and 'h' write "ip", 'b' and 'c' write
            // "device_name", 'm' and 'u' write neither. Empty fields are left out, and "pin" only
            // for 'h'.
            bool net = kind && kind->address == LinkKind::ADDRESS_IP;
            bool local = kind && kind->address == LinkKind::ADDRESS_NAME;
            ok = cJSON_AddStringToObject(io, "type", type) &&
                 (!net || !ip.text[0] || cJSON_AddStringToObject(io, "ip", ip.text)) &&
                 (it.type != LINK_RELAY || !pin.text[0] ||
                  cJSON_AddStringToObject(io, "pin", pin.text)) &&
                 (!local || !name.text[0] || cJSON_AddStringToObject(io, "device_name", name.text));
        }
    }
    // Any failure discards the whole tree, so save returns -1 before opening the file.
    if (!ok) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

} // namespace

int config_make_dir_chain(const char *path) {
    if (!path) return -1;
    char tmp[PATH_SIZE];
    copy_cut(tmp, sizeof tmp, path);
    size_t len = strlen(tmp);
    // A trailing separator is dropped so the last fs_make_dir gets the directory itself.
    if (len > 0 && (tmp[len - 1] == '/' || tmp[len - 1] == '\\')) tmp[--len] = '\0';
    // Starts at 1 so a leading separator never yields an empty prefix; errors for prefixes that
    // already exist are ignored.
    for (size_t i = 1; i < len; ++i) {
        if (tmp[i] != '/' && tmp[i] != '\\') continue;
        tmp[i] = '\0';
        fs_make_dir(tmp);
        // The separator is put back as config_path_sep, so the prefixes after this point use the
        // platform's separator.
        tmp[i] = config_path_sep;
    }
    return fs_make_dir(tmp);
}

const char *j2534_config_get_dir() {
    if (s_dir_ready.load(std::memory_order_acquire)) return s_config_dir;
    std::lock_guard<std::mutex> lock(s_path_mutex);
    return compute_dir_locked() ? s_config_dir : nullptr;
}

// Computed afresh on each call, bypassing the cache; it fails instead of cutting when buf is too
// small.
bool j2534_config_dir_now(char *buf, size_t size) {
    char base[PATH_SIZE];
    char dir[PATH_SIZE];
    if (!buf || !config_base_dir(base, sizeof base) || !join(dir, base, CONFIG_FOLDER))
        return false;
    if (strlen(dir) >= size) return false;
    copy_cut(buf, size, dir);
    return true;
}

const char *j2534_config_get_path() {
    if (s_path_ready.load(std::memory_order_acquire)) return s_config_path;
    std::lock_guard<std::mutex> lock(s_path_mutex);
    // Checked again under the lock, because another thread may have filled the path between the
    // first check and the lock.
    if (s_path_ready.load(std::memory_order_relaxed)) return s_config_path;
    if (!compute_dir_locked() || !join(s_config_path, s_config_dir, "j2534.json")) return nullptr;
    s_path_ready.store(true, std::memory_order_release);
    return s_config_path;
}

void j2534_config_set_defaults(j2534_config_t *cfg) {
    if (!cfg) return;
    memset(cfg, 0, sizeof *cfg);
    cfg->current_device = 0;
    cfg->device_count = 1;
    j2534_device_t &dev = cfg->devices[0];
    copy_cut(dev.sn, sizeof dev.sn, "Velkaro");
    dev.current_interface = 0;
    dev.interface_count = 1;
    dev.interfaces[0].type = LINK_TCP;
    copy_cut(dev.interfaces[0].ip, sizeof dev.interfaces[0].ip, "192.168.1.3");
}

int j2534_config_load(j2534_config_t *cfg) {
    if (!cfg) return -1;
    // Defaults first, so every early return, including -1 on a parse error, leaves cfg usable, and
    // any key absent from the file keeps its default.
    j2534_config_set_defaults(cfg);
    log_read_console_env();

    const char *path = j2534_config_get_path();
    if (!path) {
        log_line(0, 'E', TAG, "config path is NULL\n");
        return -1;
    }
    if (g_log_level.load(std::memory_order_relaxed) >= 2)
        log_line(0, 'I', TAG, "config path: %s\n", path);

    std::unique_ptr<char[]> text;
    size_t len = 0;
    switch (read_whole(path, &text, &len)) {
    case file_state::read:
        break;
    case file_state::keep:
        // The path is left alone: a non-regular file or lack of memory yields defaults with no
        // save.
        return 0;
    case file_state::unusable:
        // When the file cannot be moved aside, nothing is saved, so the user's file is not
        // overwritten.
        if (!move_aside(path)) return 0;
        j2534_config_save(cfg);
        return 0;
    case file_state::missing:
        j2534_config_save(cfg);
        return 0;
    }

    cJSON *root = cJSON_ParseWithLength(text.get(), len);
    if (!root) return -1;

    const cJSON *level = get_item(root, "log_level");
    if (cJSON_IsNumber(level) && !s_log_level_forced.load())
        j2534_config_apply_log_level(level->valueint);
    // Read afresh: a key that is missing or unusable means its default.
    const cJSON *console = get_item(root, "console");
    // A missing key silently means stdout; a present but unaccepted value also gets stdout, with a
    // warning.
    if (!cJSON_IsString(console) || !log_set_console(console->valuestring)) {
        log_set_console("stdout");
        if (console)
            log_line(0, 'W', TAG, "config: console is stdout, stderr or off; using stdout\n");
    }
    // 0 is no limit; a size below 1 MiB would leave a file too small to say anything.
    const cJSON *max_mb = get_item(root, "log_max_mb");
    // Example: 0 means no limit, 0.5 warns and keeps the default, 2.7 becomes 2 by the cast, and
    // anything above LOG_MAX_MB_LIMIT is clamped to it.
    double mb = LOG_MAX_MB_DEFAULT;
    if (max_mb) {
        if (cJSON_IsNumber(max_mb) && (max_mb->valuedouble == 0 || max_mb->valuedouble >= 1))
            mb = max_mb->valuedouble;
        else
            log_line(0, 'W', TAG, "config: log_max_mb is 0 (no limit) or at least 1; using %u\n",
                     LOG_MAX_MB_DEFAULT);
    }
    log_set_max_mb(mb > LOG_MAX_MB_LIMIT ? LOG_MAX_MB_LIMIT : static_cast<uint32_t>(mb));

    const cJSON *cur = get_item(root, "current_device");
    if (cJSON_IsNumber(cur)) cfg->current_device = cur->valueint;

    const cJSON *devices = get_item(root, "devices");
    if (cJSON_IsArray(devices)) {
        // A present "devices" array replaces the default list, so an empty array leaves zero
        // devices and j2534_config_get_current_device then returns nullptr.
        cfg->device_count = 0;
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, devices) {
            if (cfg->device_count == J2534_CONFIG_MAX_DEVICES) break;
            parse_device(&cfg->devices[cfg->device_count++], el);
        }
    }
    if (cfg->current_device < 0 || cfg->current_device >= cfg->device_count)
        cfg->current_device = 0;

    cJSON_Delete(root);
    return 0;
}

int j2534_config_save(const j2534_config_t *cfg) {
    if (!cfg) return -1;
    const char *path = j2534_config_get_path();
    if (!path) return -1;
    // The result is ignored; a directory that could not be made shows up as the open failure
    // below.
    config_make_dir_chain(j2534_config_get_dir());

    cJSON *root = build_json(cfg);
    if (!root) return -1;
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return -1;

    FILE *f = fs_fopen(path, "w");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
    cJSON_free(text);
    // Returns 0 once the file was opened.
    return f ? 0 : -1;
}

j2534_device_t *j2534_config_get_current_device(j2534_config_t *cfg) {
    // Also bounded by J2534_CONFIG_MAX_DEVICES, because device_count can be set by the caller.
    if (!cfg || cfg->current_device < 0 || cfg->current_device >= cfg->device_count ||
        cfg->current_device >= J2534_CONFIG_MAX_DEVICES)
        return nullptr;
    return &cfg->devices[cfg->current_device];
}

j2534_interface_t *j2534_config_get_current_interface(j2534_device_t *dev) {
    if (!dev || dev->current_interface < 0 || dev->current_interface >= dev->interface_count ||
        dev->current_interface >= J2534_CONFIG_MAX_INTERFACES)
        return nullptr;
    return &dev->interfaces[dev->current_interface];
}

const char *j2534_config_get_current_ip(j2534_config_t *cfg) {
    j2534_interface_t *it =
        j2534_config_get_current_interface(j2534_config_get_current_device(cfg));
    // Only IP-addressed kinds ('n', 'h') yield an address; others give nullptr even if ip is set.
    const LinkKind *kind = it ? link_kind(it->type) : nullptr;
    if (!kind || kind->address != LinkKind::ADDRESS_IP || !it->ip[0]) return nullptr;
    return it->ip;
}

const char *j2534_config_get_current_pin(j2534_config_t *cfg) {
    j2534_interface_t *it =
        j2534_config_get_current_interface(j2534_config_get_current_device(cfg));
    if (!it || it->type != LINK_RELAY) return nullptr;
    return it->pin[0] ? it->pin : DEFAULT_PIN;
}

const char *j2534_config_get_current_sn(j2534_config_t *cfg) {
    j2534_device_t *dev = j2534_config_get_current_device(cfg);
    return dev && dev->sn[0] ? dev->sn : nullptr;
}

int j2534_config_add_device(j2534_config_t *cfg, const j2534_device_t *dev) {
    if (!cfg || !dev) return -1;
    // A negative count is treated as 0, so the device goes to slot 0.
    int index = cfg->device_count < 0 ? 0 : cfg->device_count;
    if (index >= J2534_CONFIG_MAX_DEVICES) return -1;
    // memmove keeps this correct when dev points into cfg->devices itself, such as when copying an
    // existing entry.
    memmove(&cfg->devices[index], dev, sizeof *dev);
    cfg->device_count = index + 1;
    return index;
}

boot_type_t j2534_config_get_boot_type(const char *sn) {
    if (!sn || !sn[0]) return 0;
    // Case-insensitive; sn[1] is readable because sn[0] is non-zero. Example: "vk12" gives 0xFF01,
    // while "V12" falls to the switch and gives 0.
    if (toupper(static_cast<unsigned char>(sn[0])) == 'V' &&
        toupper(static_cast<unsigned char>(sn[1])) == 'K')
        return 0xFF01;
    switch (toupper(static_cast<unsigned char>(sn[0]))) {
    case 'S':
        return 0xFF04;
    case 'C':
        return 0xFF06;
    case 'M':
        return 0xFF0A;
    case 'N':
        return 0xFF05;
    default:
        return 0;
    }
}

void j2534_config_apply_log_level(int level) {
    // Clamped to -1..4, so 7 is stored as 4.
    if (level < -1) level = -1;
    if (level > 4) level = 4;
    g_log_level.store(level);
}

void j2534_config_force_log_level(int level) {
    j2534_config_apply_log_level(level);
    s_log_level_forced.store(true);
}
