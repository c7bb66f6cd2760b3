/*
 * Runs the simulated device on threads: a server thread polls a stop pipe, a hand-over pipe and
 * the TCP listener, and starts one thread per stream it accepts or is handed, while a bus thread
 * drives the vehicle's timed traffic. The public methods lock `mu`, read or change the shared
 * device state, then notify `cv` or `bus_cv` so waiting threads see the change. serve_stream()
 * queues a stream in `handed`, writes a wake-up byte and waits until the stream's thread counts it
 * as taken, or until stopping or the server loop ended. stop() sets `stopping`, wakes every waiter
 * and the stop pipe, joins the server, session and bus threads in that order, then closes the
 * descriptors.
 */
#include "vci_sim.h"

#include "transport/sim_pty.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "sim_core.h"
#include "sim_pcap.h"
#include "sim_session.h"
#include "transport/sim_tcp.h"
#include "transport/sim_tls.h"
#include "vehicle/sim_vehicle_file.h"

namespace vcisim {

// Adds thread and descriptor bookkeeping to Core, whose `mu`, `cv`, `bus_cv`, `stopping`,
// `stop_rd` and `device` all threads share.
struct Simulator::Impl : Core {
    uint16_t bound_port = 0;                     // guarded by mu
    std::vector<std::unique_ptr<Stream>> handed; // streams for the server thread, under mu
    // serve_stream() uses the value after its increment as a ticket; it returns true once
    // `taken_total` reaches that ticket.
    uint64_t handed_total = 0;                   // streams ever handed, under mu
    uint64_t taken_total = 0;                    // of those, taken by the server thread
    // Lets serve_stream() stop waiting when the server loop exited, for example after a poll
    // error, without taking its stream.
    bool ended = false;                          // the server thread left its loop, under mu

    // Set up before the threads run and torn down by stop() after they joined.
    std::thread thread;
    std::thread bus_thread;
    int listen_fd = -1;
    std::shared_ptr<Capture> capture; // under mu
    bool relay = false;               // connections are TLS with relay_cert
    RelayCert relay_cert = RelayCert::TRUSTED;
    // Written by stop(); its read end `stop_rd` is polled by the server and every session thread
    // and is passed to the TLS handshake as its cancel descriptor.
    int stop_wr = -1;
    int hand_rd = -1; // polls readable when streams were handed over
    int hand_wr = -1;
    // Closed only by the destructor, so the terminals stay open across stop() and a later start.
    std::vector<int> pty_slaves; // of serve_pty_at, closed with the simulator

    // One thread per stream served; the server thread starts them, stop() joins them.
    struct Served {
        std::thread thread;
        // Set by the thread as its last step, so serve() can join it without blocking.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Served> served;
    int next_host = 0;

    // True from launch() until stop() joins the server thread; start(), start_relay() and stop()
    // rely on it.
    bool running() const { return thread.joinable(); }
    bool launch();
    void run();
    void run_bus();
    void take_handed();
    // Serves one stream on a thread of its own: TLS first when `tls`, then the greeting;
    // `handed` streams count as taken once greeted.
    void serve(std::unique_ptr<Stream> s, bool tls, bool handed);
    void run_session(Session &session);
    void close_fds();
};

// Makes the wake-up pipes and starts both threads.
bool Simulator::Impl::launch() {
    int stop_pipe[2], hand_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // If the second pipe fails the first is closed, so a failed launch leaves no descriptor open;
    // errno still comes from pipe2 for start() to keep.
    if (pipe2(hand_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(stop_pipe[0]);
        ::close(stop_pipe[1]);
        return false;
    }
    stop_rd = stop_pipe[0];
    stop_wr = stop_pipe[1];
    hand_rd = hand_pipe[0];
    hand_wr = hand_pipe[1];
    // Cleared so that loops run again after an earlier stop().
    stopping.store(false);
    ended = false;
    thread = std::thread([this] { run(); });
    bus_thread = std::thread([this] { run_bus(); });
    // Named before start() returns, and the threads the server starts inherit the name:
    // tests count the threads of the library without the simulator's.
    pthread_setname_np(thread.native_handle(), "vci-sim");
    pthread_setname_np(bus_thread.native_handle(), "vci-sim");
    return true;
}

void Simulator::Impl::take_handed() {
    char drain[64];
    // The pipe is non-blocking, so the loop ends when it is empty; several serve_stream() calls
    // may have left several bytes, and the one swap below takes all their streams.
    while (::read(hand_rd, drain, sizeof(drain)) > 0) {
    }
    std::vector<std::unique_ptr<Stream>> got;
    {
        std::lock_guard<std::mutex> lk(mu);
        // Swapped under `mu`, served outside it: each session thread locks `mu` to count itself
        // taken.
        got.swap(handed);
    }
    for (auto &s : got)
        serve(std::move(s), false, true);
}

void Simulator::Impl::serve(std::unique_ptr<Stream> s, bool tls, bool handed) {
    // Finished threads are reaped whenever a new stream arrives, so `served` does not grow with
    // every connection; threads still running are joined by stop().
    for (auto it = served.begin(); it != served.end();) { // threads that ended
        if (!it->done->load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = served.erase(it);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int host = ++next_host;
    std::thread t([this, s = std::move(s), tls, handed, host, done]() mutable {
        Session session(*this, host);
        // The handshake runs on the stream's own thread so a slow client does not hold up the
        // server loop; a failed handshake leaves `s` null and the session is not opened.
        if (tls) s = make_tls_server_stream(std::move(s), relay_cert, stop_rd);
        if (s) session.open(std::move(s));
        // Counted after open() so serve_stream() returns only once the stream was greeted; the
        // notify comes after unlocking.
        if (handed) {
            {
                std::lock_guard<std::mutex> lk(mu);
                ++taken_total;
            }
            cv.notify_all();
        }
        run_session(session);
        done->store(true);
    });
    served.push_back({std::move(t), done});
}

// One stream's thread: answers its requests until it ends or the simulator stops.
void Simulator::Impl::run_session(Session &session) {
    while (!stopping.load() && session.active()) {
        pollfd p[2] = {{stop_rd, POLLIN, 0}, {session.handle(), POLLIN, 0}};
        // A zero timeout while the session holds buffered bytes processes them without waiting for
        // the descriptor; otherwise 500 ms bounds how late `stopping` is seen.
        int n = poll(p, 2, session.buffered() ? 0 : 500);
        // EINTR just retries; any other poll error ends the loop and drops the session.
        if (n < 0 && errno != EINTR) break;
        // Nothing here reads the stop pipe, so the one byte stop() writes keeps it readable for
        // the server and every session thread alike.
        if (stopping.load() || (p[0].revents & POLLIN)) break;
        // Hang-up and error also go to on_readable() so the session can notice the stream ended.
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) || session.buffered())
            session.on_readable();
    }
    session.drop();
}

// The server thread: takes connections and handed streams; each is served on its own thread,
// all of them at once on the one device.
void Simulator::Impl::run() {
    while (!stopping.load()) {
        // A listener of -1, as after serve_stream() without start(), is ignored by poll, so only
        // handed streams are served.
        pollfd p[3] = {{stop_rd, POLLIN, 0}, {hand_rd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        int n = poll(p, 3, 500);
        if (n < 0 && errno != EINTR) break;
        if (stopping.load() || (p[0].revents & POLLIN)) break;
        if (p[1].revents & POLLIN) take_handed();
        if (p[2].revents & POLLIN) {
            if (std::unique_ptr<Stream> s = accept_tcp(listen_fd)) {
                // The capture is copied under `mu` and used outside it; set_capture() then affects
                // only later connections, and the copy keeps the old capture alive.
                std::shared_ptr<Capture> cap;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    cap = capture;
                }
                if (cap) s = cap->tap(std::move(s));
                // Accepted connections get TLS only in relay mode; handed streams never do.
                serve(std::move(s), relay, false);
            }
        }
    }
    {
        // Set under `mu` before the notify so a serve_stream() waiter cannot miss it.
        std::lock_guard<std::mutex> lk(mu);
        ended = true;
    }
    cv.notify_all();
}

// Sends the periodic messages and the vehicle's own traffic when they are due.
void Simulator::Impl::run_bus() {
    // The bus thread holds `mu` all the time except inside wait_until, so the vehicle is only
    // advanced under the lock.
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping.load()) {
        bool queued = false;
        auto now = std::chrono::steady_clock::now();
        auto next = device.vehicle.run_bus(now, device.state.vin, queued);
        // Frames were queued, so threads waiting on `cv` are woken.
        if (queued) cv.notify_all();
        // Sleeps until the next due time, at most 1 s so `stopping` is rechecked; load_vehicle()
        // and load_replay() notify `bus_cv` so a new schedule is taken at once.
        bus_cv.wait_until(lk, std::min(next, now + std::chrono::seconds(1)));
    }
}

void Simulator::Impl::close_fds() {
    // Each descriptor is reset to -1 so a second call never closes a number reused since.
    for (int *fd : {&listen_fd, &stop_rd, &stop_wr, &hand_rd, &hand_wr}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

Simulator::Simulator() : impl_(new Impl) {}

void Simulator::set_capture(std::shared_ptr<Capture> capture) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->capture = std::move(capture);
}

Simulator::~Simulator() {
    stop();
    for (int fd : impl_->pty_slaves)
        ::close(fd);
}

// Relay settings are read by the server thread for each accepted connection; stop() clears
// `relay`.
bool Simulator::start_relay(const std::string &addr, RelayCert cert, uint16_t port) {
    if (impl_->running()) return false;
    impl_->relay = true;
    impl_->relay_cert = cert;
    return start(addr, port);
}

bool Simulator::start(const std::string &addr, uint16_t port) {
    Impl &m = *impl_;
    if (m.running()) return false;
    uint16_t bound = 0;
    // With port 0 `bound` receives the port the system chose.
    m.listen_fd = listen_tcp(addr, port, bound);
    if (m.listen_fd < 0) return false;
    if (!m.launch()) {
        // Saved because close() may change errno, so the caller sees why the launch failed.
        int err = errno;
        m.close_fds();
        errno = err;
        return false;
    }
    std::lock_guard<std::mutex> lk(m.mu);
    m.bound_port = bound;
    return true;
}

bool Simulator::serve_stream(std::unique_ptr<Stream> stream) {
    Impl &m = *impl_;
    if (!stream) return false;
    // Launching here starts without a listener, and running() then makes start() fail until
    // stop().
    if (!m.running() && !m.launch()) return false;
    std::unique_lock<std::mutex> lk(m.mu);
    m.handed.push_back(std::move(stream));
    const uint64_t ticket = ++m.handed_total;
    char c = 's';
    // A failed write means the pipe is full, so a wake-up is pending anyway.
    if (::write(m.hand_wr, &c, 1) < 0) {
        // the pipe is full, so a wake-up is pending anyway
    }
    // Waits on `cv`; the predicate also ends the wait when stopping or when the server loop ended.
    m.cv.wait(lk, [&] { return m.taken_total >= ticket || m.stopping.load() || m.ended; });
    return m.taken_total >= ticket;
}

bool Simulator::serve_fd(int fd, const std::string &name) {
    if (fd < 0) return false;
    return serve_stream(make_fd_stream(fd, name.empty() ? "fd " + std::to_string(fd) : name));
}

bool Simulator::serve_pty_at(const std::string &link) {
    std::string path;
    int slave = -1;
    int master = open_pty(path, slave);
    if (master < 0) return false;
    // The slave is kept before the link is made, so it stays open until destruction even when the
    // link fails.
    impl_->pty_slaves.push_back(slave);
    ::unlink(link.c_str());
    if (::symlink(path.c_str(), link.c_str()) != 0) {
        ::close(master);
        return false;
    }
    return serve_fd(master, "pty " + path);
}

void Simulator::stop() {
    Impl &m = *impl_;
    if (!m.running()) return;
    {
        // Stored under `mu` so a `cv` waiter cannot check its predicate and then sleep past the
        // flag.
        std::lock_guard<std::mutex> lk(m.mu); // no waiter misses the flag
        m.stopping.store(true);
    }
    m.cv.notify_all();
    m.bus_cv.notify_all();
    char c = 'x';
    if (::write(m.stop_wr, &c, 1) < 0) {
        // the thread still sees `stopping` within one poll period
    }
    // The server thread is joined first so `served` no longer changes while its threads are
    // joined.
    m.thread.join();
    for (Impl::Served &s : m.served)
        s.thread.join();
    m.served.clear();
    m.bus_thread.join();
    m.close_fds();
    std::lock_guard<std::mutex> lk(m.mu);
    m.handed.clear(); // streams never taken are closed
    // Levels the counters so the next run's tickets start fresh.
    m.taken_total = m.handed_total;
    m.bound_port = 0;
    m.relay = false;
}

void Simulator::arm(uint8_t cmd, const Fault &fault) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // A fault of kind NONE or a count of 0 disarms the command instead of being stored.
    if (fault.kind == Fault::NONE || fault.count == 0)
        impl_->faults.erase(cmd);
    else
        impl_->faults[cmd] = fault;
}

void Simulator::clear_faults() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->faults.clear();
}

DeviceState Simulator::state() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->device.state;
}

void Simulator::set_state(const DeviceState &s) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->device.state = s;
}

VehicleState Simulator::vehicle() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->device.vehicle.snapshot();
}

DeviceRecord Simulator::record() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->device.record;
}

bool Simulator::inject_rx(uint16_t channel, const RxFrame &frame) {
    if (frame.data.size() > MAX_MSG_DATA) return false;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        Vehicle::LiveChannel *ch = impl_->device.vehicle.find(channel);
        if (!ch) return false;
        impl_->device.vehicle.queue(*ch, frame);
    }
    impl_->cv.notify_all();
    return true;
}

bool Simulator::load_vehicle(const std::string &path, std::string &error) {
    VehicleModel model;
    if (!read_vehicle_file(path, model, error)) return false;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->device.vehicle.set_model(model);
    }
    impl_->bus_cv.notify_all();
    return true;
}

bool Simulator::load_replay(const std::string &path, std::string &error) {
    std::string text;
    std::vector<LogFrame> frames;
    if (!read_text_file(path, text, error)) return false;
    if (!parse_candump(text, frames, error)) {
        error = path + ":" + error.substr(5); // "line N: ..." -> "PATH:N: ..."
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->device.vehicle.set_replay(std::move(frames));
    }
    impl_->bus_cv.notify_all();
    return true;
}

void Simulator::set_image_dir(const std::string &dir) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->device.vehicle.image_dir = dir;
}

std::vector<uint8_t> Simulator::ecu_image(const std::string &ecu) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const Ecu *e = impl_->device.vehicle.ecu(ecu);
    return e ? e->image() : std::vector<uint8_t>();
}

bool Simulator::set_loopback(uint16_t channel, bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Vehicle::LiveChannel *ch = impl_->device.vehicle.find(channel);
    if (!ch) return false;
    ch->info.loopback = on;
    return true;
}

std::vector<Request> Simulator::requests() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return std::vector<Request>(impl_->requests.begin(), impl_->requests.end());
}

void Simulator::set_request_limit(size_t limit) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->request_limit = limit;
    // A limit of 0 keeps every request; lowering the limit drops the oldest at once.
    while (limit && impl_->requests.size() > limit)
        impl_->requests.pop_front();
}

void Simulator::clear_requests() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->requests.clear();
    // wait_requests() counts from this reset.
    impl_->requests_seen = 0;
}

bool Simulator::wait_requests(size_t n, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    // Returns the predicate, so true only when n requests were seen within the timeout.
    return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                              [&] { return impl_->requests_seen >= n; });
}

int Simulator::connections_accepted() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->accepted;
}

bool Simulator::client_connected() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->connected > 0;
}

uint16_t Simulator::port() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->bound_port;
}

void Simulator::set_boot_loader(BootLoader *loader) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->boot = loader;
}

void Simulator::set_log(std::function<void(const std::string &line)> log) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->log_hook = std::move(log);
}

} // namespace vcisim
