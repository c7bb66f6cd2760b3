// vkpt ioctl: channel parameters read and set, and the battery voltage; vkpt vbatt is
// "ioctl vbatt".
#include <cstdio>

#include "bus.h"
#include "names.h"

namespace vkpt {

namespace {

// One get, set or vbatt keyword together with the parameter words that followed it.
struct IoctlAction {
    enum Kind { GET, SET, VBATT } kind;
    std::vector<SCONFIG> params;
};

std::vector<IoctlAction> parse_ioctl_actions(const Options &o) {
    std::vector<IoctlAction> actions;
    for (const std::string &a : o.args) {
        // A keyword starts a new action; the words after it attach to that action until the next
        // keyword.
        if (a == "get" || a == "set" || a == "vbatt") {
            IoctlAction::Kind k = a == "get"   ? IoctlAction::GET
                                  : a == "set" ? IoctlAction::SET
                                               : IoctlAction::VBATT;
            actions.push_back({k, {}});
            continue;
        }
        // A parameter word before any keyword, or after vbatt, has no action to belong to.
        if (actions.empty() || actions.back().kind == IoctlAction::VBATT)
            throw usage("unexpected \"" + a + "\" (get, set or vbatt expected)");
        IoctlAction &act = actions.back();
        // Value starts at 0; for get, GET_CONFIG fills it in.
        SCONFIG p = {0, 0};
        size_t eq = a.find('=');
        // Without '=' the whole word is the name, since substr up to npos takes everything.
        std::string name = a.substr(0, eq);
        if (!parse_param(name, p.Parameter)) throw usage("unknown parameter \"" + name + "\"");
        if (act.kind == IoctlAction::SET) {
            if (eq == std::string::npos) throw usage("set needs PARAM=VALUE, got \"" + a + "\"");
            // e.g. "LOOPBACK=1" gives name LOOPBACK and value 1, and the value may be as large as
            // 0xFFFFFFFF.
            if (!parse_u32(a.substr(eq + 1), 0xFFFFFFFFu, p.Value))
                throw usage("bad value in \"" + a + "\"");
        } else if (eq != std::string::npos) {
            throw usage("get takes parameter names only, got \"" + a + "\"");
        }
        act.params.push_back(p);
    }
    if (actions.empty()) throw usage("ioctl needs get, set or vbatt");
    // A get or set with no parameters is refused, e.g. "get vbatt".
    for (const IoctlAction &act : actions)
        if (act.kind != IoctlAction::VBATT && act.params.empty())
            throw usage(std::string(act.kind == IoctlAction::GET ? "get" : "set") +
                        " needs at least one parameter");
    return actions;
}

void validate_ioctl(const Options &o) {
    // The parsed actions are discarded here; run_ioctl parses the arguments again.
    parse_ioctl_actions(o);
}

int run_ioctl(Context &ctx) {
    const Options &o = ctx.opt;
    std::vector<IoctlAction> actions = parse_ioctl_actions(o);
    // Without -p the channel is CAN, and without --flags the connect flags are 0.
    const uint32_t protocol = o.has_protocol ? o.protocol : CAN;

    Device dev(ctx.api, o.device);
    Channel ch(ctx.api, dev, protocol, o.has_flags ? o.flags : 0, o.baud);
    cJSON *got = nullptr, *set = nullptr;
    for (IoctlAction &act : actions) {
        // The interrupt check runs between actions, so Ctrl-C stops before the next one.
        check_interrupt();
        if (act.kind == IoctlAction::VBATT) {
            uint32_t mv = 0;
            check(ctx.api, "PassThruIoctl(READ_VBATT)",
                  ctx.api.Ioctl(ch.id(), READ_VBATT, nullptr, &mv));
            if (o.json)
                json_add_num(ctx.result, "vbatt_mv", mv);
            else
                fprintf(out(), "VBATT=%s\n", volts(mv).c_str());
            continue;
        }
        // The list points into act.params, so GET_CONFIG writes its values straight into the
        // parameters printed below.
        SCONFIG_LIST list = {static_cast<uint32_t>(act.params.size()), act.params.data()};
        const bool is_get = act.kind == IoctlAction::GET;
        check(ctx.api, is_get ? "PassThruIoctl(GET_CONFIG)" : "PassThruIoctl(SET_CONFIG)",
              ctx.api.Ioctl(ch.id(), is_get ? GET_CONFIG : SET_CONFIG, &list, nullptr));
        // A reference to got or set, so each JSON object is created on first use and shared by
        // later actions of the same kind.
        cJSON *&group = is_get ? got : set;
        if (o.json && !group) group = cJSON_AddObjectToObject(ctx.result, is_get ? "get" : "set");
        for (const SCONFIG &p : act.params) {
            const std::string name = param_name(p.Parameter);
            if (o.json)
                json_add_num(group, name.c_str(), p.Value);
            else
                fprintf(out(), "%s=%u%s\n", name.c_str(), p.Value, is_get ? "" : " (set)");
        }
    }
    // The channel is disconnected before the device is closed.
    ch.disconnect();
    dev.close();
    return EXIT_OK;
}

} // namespace

const Command IOCTL_COMMAND = {
    "ioctl",
    "  ioctl [get P...] [set P=V...] [vbatt]  channel parameters and battery voltage\n",
    "usage: vkpt [-d NAME] ioctl [-p PROTO] [-b BAUD] ACTION...\n"
    "Connects a channel (default CAN at 500000) and runs the actions in order:\n"
    "  get PARAM...        GET_CONFIG, e.g. get DATA_RATE LOOPBACK\n"
    "  set PARAM=VALUE...  SET_CONFIG, e.g. set LOOPBACK=1\n"
    "  vbatt               READ_VBATT\n"
    "PARAM is a name (DATA_RATE, LOOPBACK, ISO15765_BS, ...) or a number.\n"
    "  -p, --protocol PROTO  as for monitor (default CAN)\n"
    "  -b, --baud BAUD  bit rate (default 500000)\n"
    "  --flags N       connect flags (default 0)\n",
    Needs::DEVICE,
    validate_ioctl,
    run_ioctl,
    nullptr};

// Its arguments were checked and it was made "ioctl vbatt" while the options were read.
const Command VBATT_COMMAND = {
    "vbatt",
    "  vbatt                               battery voltage (ioctl READ_VBATT)\n",
    "usage: vkpt [-d NAME] vbatt [-p PROTO] [-b BAUD]\n"
    "Battery voltage with ioctl READ_VBATT on a channel (default CAN at 500000).\n"
    "  -p, --protocol PROTO  as for monitor\n"
    "  -b, --baud BAUD  bit rate\n"
    "  --flags N       connect flags (default 0)\n",
    Needs::DEVICE,
    validate_ioctl,
    run_ioctl,
    nullptr};

} // namespace vkpt
