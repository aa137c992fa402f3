/*
 * Starts a child with its standard streams on pipes and serves them from one poll loop, so that
 * parent and child do not block each other on a full pipe. The loop runs until both outputs have
 * closed or the time is up; after it the child is reaped and its exit status stored. Pipe and
 * spawn failures come back in the result, not as exceptions. The lowercasing helper at the end
 * stands apart from all this.
 */
#pragma once
// Running a helper program (curl, nghttp, openssl, python3) from a test and collecting what it
// printed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kirvo::test {

// An exit_code of -1 means that no normal exit was seen: a pipe or the spawn failed, or a signal
// ended the child.
struct ProcessResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program with the given arguments, feeding `input` on its standard input; killed
// after `limit`.
inline ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                                 const std::string& input = {}) {
    ProcessResult r;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while the copies dup2 makes on
    // 0, 1 and 2 stay open. A child holding the write end of its own input would never see that
    // input end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent must also drop its copies of the child's ends: with a write end still open here,
    // the reads below would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        r.err = "spawn failed";
        return r;
    }
    std::size_t in_off = 0;
    // With no input the child sees end of file at once. The -1 keeps the closed descriptor out of
    // the poll set and from being closed again.
    if (input.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p[3];
        int np = 0;
        if (out_open) p[np++] = {out_pipe[0], POLLIN, 0};
        if (err_open) p[np++] = {err_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) p[np++] = {in_pipe[1], POLLOUT, 0};
        // After a timeout or EINTR every revents is still 0, so the loop just comes round and
        // checks the deadline again.
        if (::poll(p, np, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < np; ++i) {
            // Any event counts, not just POLLIN: a hang-up without data must reach the read, whose
            // 0 marks that stream as closed.
            if (!p[i].revents) continue;
            if (p[i].fd == in_pipe[1]) {
                ssize_t n = ::write(in_pipe[1], input.data() + in_off, input.size() - in_off);
                if (n > 0) in_off += static_cast<std::size_t>(n);
                // Closing after the last byte is what tells the child its input is complete; a
                // failed write gives up the rest.
                if (n < 0 || in_off == input.size()) {
                    ::close(in_pipe[1]);
                    in_pipe[1] = -1;
                }
                continue;
            }
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                if (p[i].fd == out_pipe[0]) out_open = false;
                else err_open = false;
                continue;
            }
            (p[i].fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    // Still open if the outputs closed, or time ran out, before all input was written.
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed at the limit did not exit normally, so exit_code stays -1 and timed_out tells
    // why.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

}  // namespace kirvo::test

namespace kirvo::test {

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass through.
inline std::string lowercase(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace kirvo::test
