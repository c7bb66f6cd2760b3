// A program run as a user runs it (vkpt here): its standard output and error captured, its
// exit status, signals sent to it.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testsupport {

using ProgramClock = std::chrono::steady_clock;
constexpr int HARD_TIMEOUT_MS = 20000;

struct Result {
    int rc = -1;
    std::string out, err;
    std::string device; // "NAME (-d)" or "NAME (configured)": the line vkpt names it with
    bool timed_out = false;
};

// One vkpt process with its standard output and error captured.
class Program {
  public:
    Program(const std::string &path, const std::vector<std::string> &args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> all = {path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }

    // Collects output until `text` appears on stdout, the process ends, or timeout_ms passes.
    bool wait_output(const std::string &text, int timeout_ms) {
        auto until = ProgramClock::now() + std::chrono::milliseconds(timeout_ms);
        while (res_.out.find(text) == std::string::npos) {
            if (!pump(until)) return res_.out.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int sig) { kill(pid_, sig); }

    // What the program printed on standard output so far, after waiting `ms` for more.
    const std::string &output_after(int ms) {
        auto until = ProgramClock::now() + std::chrono::milliseconds(ms);
        while (pump(until)) {
        }
        return res_.out;
    }

    // Waits for the end; kills the process when the hard time-out passes.
    Result finish(int timeout_ms = HARD_TIMEOUT_MS) {
        auto until = ProgramClock::now() + std::chrono::milliseconds(timeout_ms);
        while (pump(until)) {
        }
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            res_.timed_out = true;
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        res_.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The device a command works on comes first on standard error.
        const std::string head = "vkpt: device ";
        if (res_.err.rfind(head, 0) == 0) {
            const size_t end = res_.err.find('\n');
            res_.device = res_.err.substr(head.size(), end - head.size());
            res_.err.erase(0, end == std::string::npos ? end : end + 1);
        }
        return res_;
    }

  private:
    // Reads what is there; false once both pipes are closed or the time is up.
    bool pump(ProgramClock::time_point until) {
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - ProgramClock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left.count())) <= 0) return errno == EINTR;
        drain(p[0], out_fd_, res_.out);
        drain(p[1], err_fd_, res_.err);
        return true;
    }
    static void drain(const pollfd &p, int &fd, std::string &into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    Result res_;
};

} // namespace testsupport
