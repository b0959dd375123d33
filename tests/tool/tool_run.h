// Runs the built vesk program as an administrator would: with its own environment (VESK_HOME), its standard
// output and standard error captured apart, and a deadline after which it is ended by its process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vesk_test {

struct ToolResult {
    int exit_code = -1; // -1: did not end in time
    std::string out;
    std::string err;
};

class ToolProc {
public:
    ToolProc(const std::string& program, const std::vector<std::string>& args, const std::string& home) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("VESK_HOME=", 0) != 0)
                env_s.emplace_back(*e);
        if (!home.empty())
            env_s.push_back("VESK_HOME=" + home);
        std::vector<char*> envp;
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~ToolProc() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0)
            close(out_fd_);
        if (err_fd_ >= 0)
            close(err_fd_);
    }
    ToolProc(const ToolProc&) = delete;
    ToolProc& operator=(const ToolProc&) = delete;

    // Collects the output until the program ends or the deadline passes (then it is killed).
    ToolResult finish(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (poll(p, 2, int(left.count())) <= 0)
                continue;
            drain(p[0], &out_fd_, &r_.out);
            drain(p[1], &err_fd_, &r_.err);
        }
        if (pid_ > 0 && !reaped_) {
            int st = 0;
            if (out_fd_ >= 0 || err_fd_ >= 0)
                kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            reaped_ = true;
            if (out_fd_ < 0 && err_fd_ < 0 && WIFEXITED(st))
                r_.exit_code = WEXITSTATUS(st);
        }
        return r_;
    }

private:
    static void drain(const pollfd& p, int* fd, std::string* to) {
        if (*fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        char buf[4096];
        ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            to->append(buf, size_t(n));
        } else {
            close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    ToolResult r_;
};

inline ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& home,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    ToolProc p(program, args, home);
    return p.finish(limit);
}

} // namespace vesk_test
