// A program a test starts ends with the test, however the test ends. Here a
// forked helper stands in for the test: it starts a program through the
// support code and is killed with SIGKILL, which runs none of its clean-up.
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Far more than the kernel takes to deliver a signal.
constexpr double kDeadlineSeconds = 20;

// Ways the support code starts `argv`; none returns while the program runs.
struct Starter {
    const char *name;
    void (*start)(const std::vector<std::string> &argv, const vntest::TempRoot &root);
};

const Starter kStarters[] = {
    {"in the background",
     [](const std::vector<std::string> &argv, const vntest::TempRoot &root) {
         vntest::ChildProcess program(argv, root.path());
         pause();
     }},
    {"waited for", [](const std::vector<std::string> &argv, const vntest::TempRoot &) { vntest::run(argv); }},
};

// The pid a started program writes to the pipe `from`, or -1.
pid_t read_pid(int from)
{
    char text[32] = "";
    ssize_t got = read(from, text, sizeof text - 1);
    return got > 0 ? static_cast<pid_t>(std::atol(text)) : -1;
}

} // namespace

TEST(ChildProcess, ProgramEndsWhenTheProcessThatStartedItIsKilled)
{
    for (const Starter &starter : kStarters) {
        SCOPED_TRACE(starter.name);
        vntest::TempRoot root;
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        // The program inherits the pipe, tells its pid and then lives on by itself.
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "echo $$ >&" + std::to_string(report[1]) + "; exec sleep 600"};
        pid_t helper = vntest::fork_child();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            close(report[0]);
            starter.start(argv, root);
            _exit(0);
        }
        close(report[1]);
        pid_t program = read_pid(report[0]);
        close(report[0]);
        // Watched before its parent goes, so that the pid cannot be another's by then.
        int pidfd = program > 0 ? vntest::open_pidfd(program) : -1;
        kill(helper, SIGKILL);
        ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
        ASSERT_GE(pidfd, 0) << "the program never told its pid";
        bool ended = vntest::ends_within(pidfd, kDeadlineSeconds);
        if (!ended)
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
        EXPECT_TRUE(ended) << "the program outlived the process that started it";
    }
}
