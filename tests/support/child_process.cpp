/*
 * Starts and watches processes for tests. fork_child ties a child's life to the thread that forked
 * it, and ChildProcess builds on it: the constructor sends standard output to a pipe that a reader
 * thread splits into lines, standard error to a file, and standard input to /dev/null or a pipe.
 * The reader thread and the test's thread share the line list and the end-of-output flag under one
 * mutex, with a condition variable woken on each change. Reaping through stop or wait clears the
 * pid and joins the reader, so the destructor acts only on what still runs.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vntest {

pid_t fork_child()
{
    // The parent's pid is taken before fork so the child can tell afterwards whether it was
    // orphaned before the death signal was set.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the line above, leaving no one to signal.
        if (getppid() != parent)
            _exit(127);
    }
    return pid;
}

int open_pidfd(pid_t pid)
{
    // Called through syscall with no flags; a failed call gives -1.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool ends_within(int pidfd, double seconds)
{
    pollfd ended{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The timeout is recomputed from the deadline on each pass and is never negative, so a
        // poll interrupted by a signal resumes with only the time left.
        int ready = poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // Only EINTR loops. A readable pidfd means the process ended, while a timeout or any other
        // error counts as not ended.
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &cwd, bool piped_input)
{
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    // Close-on-exec, so that no other child keeps the input open past this one.
    int in_pipe[2] = {-1, -1};
    // Without piped_input the pair stays at -1 and the child opens /dev/null instead.
    if (piped_input && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string err_file = cwd + "/stderr.txt";
    pid_ = fork_child();
    if (pid_ == 0) {
        // The pipe's write end is duplicated onto 1 and both original ends are then closed, so the
        // program holds the pipe only as descriptor 1.
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        // Standard error is opened for appending, so programs started in the same directory add to
        // one file; if the file cannot be opened, the child keeps this process's standard error.
        int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        int input_fd = piped_input ? in_pipe[0] : open("/dev/null", O_RDONLY);
        if (input_fd >= 0)
            dup2(input_fd, 0);
        // 126 marks a failed chdir and 127 a failed exec; _exit ends the child without running the
        // parent's clean-up.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write end so the reader sees end of file once the program, and anything
    // else holding its standard output, closes it.
    close(out_pipe[1]);
    if (piped_input) {
        close(in_pipe[0]);
        input_ = in_pipe[1];
    }
    int fd = out_pipe[0];
    reader_ = std::thread([this, fd] { read_lines(fd); });
}

ChildProcess::~ChildProcess()
{
    // Input is closed first so that a program reading standard input sees its end before it is
    // killed.
    if (input_ >= 0)
        close(input_);
    if (pid_ > 0)
        stop(true);
    if (reader_.joinable())
        reader_.join();
}

void ChildProcess::read_lines(int fd)
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        partial.append(buffer, static_cast<size_t>(got));
        // Each complete line is stored without its newline. Bytes after the last newline wait in
        // partial for more input, and text still there at end of file is never stored.
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(partial.substr(0, end));
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    output_ended_ = true;
    changed_.notify_all();
}

bool ChildProcess::wait_for_line(const std::function<bool(const std::string &)> &match, double seconds)
{
    std::unique_lock<std::mutex> hold(mutex_);
    size_t seen = 0;
    // seen lives outside the predicate, so each wake-up checks only lines not checked before; the
    // wait ends on a match or on the end of output.
    return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
        for (; seen < lines_.size(); seen++)
            if (match(lines_[seen]))
                return true;
        return output_ended_;
    }) && seen < lines_.size();
}

void ChildProcess::send_line(const std::string &line)
{
    std::string bytes = line + "\n";
    for (size_t sent = 0; sent < bytes.size() && input_ >= 0;) {
        ssize_t wrote = write(input_, bytes.data() + sent, bytes.size() - sent);
        if (wrote < 0 && errno != EINTR)
            return;
        // An interrupted write adds nothing and is tried again; any other failure drops the rest
        // of the line.
        sent += wrote > 0 ? static_cast<size_t>(wrote) : 0;
    }
}

std::vector<std::string> ChildProcess::lines() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

std::vector<std::string> ChildProcess::lines_starting(const std::string &prefix) const
{
    std::vector<std::string> out;
    for (const std::string &line : lines())
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

int ChildProcess::reap(int options)
{
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    // The result is also -1 when WNOHANG finds the child still running, since waitpid then returns
    // 0.
    if (got != pid_)
        return -1;
    pid_ = -1;
    if (reader_.joinable())
        reader_.join();
    // A program killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::stop(bool hard)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, hard ? SIGKILL : SIGTERM);
    return reap(0);
}

int ChildProcess::wait(double seconds)
{
    if (pid_ <= 0)
        return -1;
    // Its output ends when it does.
    bool ended;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        ended = changed_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return output_ended_; });
    }
    if (!ended) {
        // A program that outlives the wait is killed and reaped before -1 is returned.
        stop(true);
        return -1;
    }
    return reap(0);
}

} // namespace vntest
