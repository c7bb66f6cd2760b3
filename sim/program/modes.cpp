#include "program/modes.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "sim_pcap.h"
#include "transport/sim_pty.h"

namespace vcisim {
namespace {

// Prints to stdout at once, for a test reading the program's lines.
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// The simulator, the boot loader beside or behind it, and the capture they share.
class Program {
  public:
    // Signals are taken by sigtimedwait; the server threads started later inherit the mask.
    explicit Program(const Options &o) : o_(o), state_(o.state) {
        sigemptyset(&sigs_);
        sigaddset(&sigs_, SIGINT);
        sigaddset(&sigs_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &sigs_, nullptr);
        loader_.set_state(o.boot_state);
    }
    ~Program() {
        sim_.stop();
        loader_.stop();
        if (slave_ >= 0) close(slave_);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Opens the --pcap file, if any; false with the reason on stderr.
    bool open_capture() {
        if (!o_.pcap.empty() && !(capture_ = Capture::create(o_.pcap))) {
            fprintf(stderr, "vci-sim: cannot write %s: %s\n", o_.pcap.c_str(), strerror(errno));
            return false;
        }
        loader_.set_capture(capture_);
        return true;
    }

    // Opens the capture and configures the simulator: RUN, or the exit status after saying why.
    int prepare() {
        if (!open_capture()) return 1;
        return configure() ? RUN : 2;
    }

    // Gives the simulator its state, vehicle, replay and hooks; false with the reason on stderr.
    bool configure() {
        sim_.set_state(state_);
        std::string error;
        if ((!o_.vehicle.empty() && !sim_.load_vehicle(o_.vehicle, error)) ||
            (!o_.replay.empty() && !sim_.load_replay(o_.replay, error))) {
            fprintf(stderr, "vci-sim: %s\n", error.c_str());
            return false;
        }
        if (!o_.vehicle.empty()) printf("vehicle %s\n", o_.vehicle.c_str());
        sim_.set_image_dir(o_.image_dir);
        sim_.set_capture(capture_);
        if (o_.boot) sim_.set_boot_loader(&loader_);
        if (o_.relay) sim_.arm(0x7E, o_.select);
        if (o_.verbose) {
            sim_.set_log([](const std::string &line) {
                fprintf(stdout, "%s\n", line.c_str());
                fflush(stdout);
            });
        }
        return true;
    }

    // Listens on the address as the VCI or the relay; false with the reason on stderr.
    bool listen() {
        bool ok = o_.relay ? sim_.start_relay(o_.listen, o_.cert, o_.port)
                           : sim_.start(o_.listen, o_.port);
        if (!ok)
            fprintf(stderr, "vci-sim: cannot listen on %s:%u: %s\n", o_.listen.c_str(), o_.port,
                    strerror(errno));
        return ok;
    }

    bool start_boot_loader() { return loader_.start(o_.listen); }

    // Opens a pseudo-terminal, prints its path and serves it; false with the reason on stderr.
    bool serve_pty() {
        std::string path;
        int master = open_pty(path, slave_);
        if (master < 0) {
            fprintf(stderr, "vci-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
            return false;
        }
        say("%s\n", path.c_str()); // before the connect line of --verbose
        sim_.serve_fd(master, "pty " + path);
        return true;
    }

    void wait_for_signal() {
        while (sigtimedwait(&sigs_, nullptr, nullptr) < 0) {
        }
    }

    // Switches between the application and the boot loader as the host asks, until a signal.
    int switch_until_signal(bool in_boot) {
        int boots_seen = 0, apps_seen = 0;
        for (;;) {
            timespec tick = {0, 200 * 1000 * 1000};
            if (sigtimedwait(&sigs_, nullptr, &tick) >= 0) return 0;
            int &seen = in_boot ? apps_seen : boots_seen;
            int asked = in_boot ? loader_.record().start_apps : sim_.record().start_boots;
            if (asked == seen) continue;
            seen = asked;
            if (!(in_boot ? to_application() : to_boot_loader())) return 1;
            in_boot = !in_boot;
        }
    }

    uint16_t port() { return sim_.port(); }

  private:
    bool to_boot_loader() {
        sim_.stop();
        if (!start_boot_loader()) {
            fprintf(stderr, "vci-sim: cannot start the boot loader on %s\n", o_.listen.c_str());
            return false;
        }
        say("boot loader on %s\n", o_.listen.c_str());
        return true;
    }

    // The application comes up with the version of the image the boot loader holds.
    bool to_application() {
        loader_.stop();
        state_.fw_version = boot_application_version(loader_);
        sim_.set_state(state_);
        if (!listen()) return false;
        say("listening on %s:%u, application version %u\n", o_.listen.c_str(), sim_.port(),
            state_.fw_version);
        return true;
    }

    const Options &o_;
    DeviceState state_;
    sigset_t sigs_;
    std::shared_ptr<Capture> capture_;
    BootLoader loader_;
    Simulator sim_;
    int slave_ = -1;
};

} // namespace

int run_vci(const Options &o) {
    Program p(o);
    if (int status = p.prepare(); status != RUN) return status;
    if (!p.listen()) return 1;
    say("listening on %s:%u\n", o.listen.c_str(), p.port());
    return p.switch_until_signal(false);
}

int run_boot(const Options &o) {
    Program p(o);
    // The boot loader is up, and says so, before the vehicle is read.
    if (!p.open_capture()) return 1;
    if (!p.start_boot_loader()) {
        fprintf(stderr, "vci-sim: cannot listen on %s for the boot loader: %s\n", o.listen.c_str(),
                strerror(errno));
        return 1;
    }
    say("boot loader on %s:%u (UDP) and :%u (TCP)\n", o.listen.c_str(), BOOT_UDP_PORT,
        BOOT_TCP_PORT);
    if (!p.configure()) return 2;
    return p.switch_until_signal(true);
}

int run_relay(const Options &o) {
    Program p(o);
    if (int status = p.prepare(); status != RUN) return status;
    if (!p.listen()) return 1;
    say("relay listening on %s:%u\n", o.listen.c_str(), p.port());
    p.wait_for_signal();
    return 0;
}

int run_pty(const Options &o) {
    Program p(o);
    if (int status = p.prepare(); status != RUN) return status;
    if (!p.serve_pty()) return 1;
    p.wait_for_signal();
    return 0;
}

} // namespace vcisim
