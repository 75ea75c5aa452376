// The main of every test binary. The tests share the process's runtime (one
// vn_init per process, the library's global state), so a run that selects
// more than one test runs each in a process of its own: this binary again,
// filtered to that one test, one after the other, with a summary at the end.
// A run of one test, and --gtest_list_tests, stay in this process.
//
// Flags: --gtest_filter chooses the tests here and is replaced in each child.
// --gtest_repeat repeats the selection here, every run in a fresh process, so
// a repeated single test is split too. --gtest_shuffle shuffles the order here
// with gtest's seed. --gtest_fail_fast stops at the first failed child. Every
// other flag goes to each child as given, so a --gtest_output file holds the
// report of the last child only.
#include "child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Far above what any test takes; only a hung child reaches it.
constexpr int kTestTimeoutSeconds = 300;
constexpr int kTimedOut = -1; // a wait status no process ends with

std::vector<std::string> selected_tests(const testing::UnitTest &unit_test)
{
    std::vector<std::string> names;
    for (int i = 0; i < unit_test.total_test_suite_count(); i++) {
        const testing::TestSuite *suite = unit_test.GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); j++) {
            const testing::TestInfo *test = suite->GetTestInfo(j);
            if (test->should_run())
                names.push_back(std::string(suite->name()) + "." + test->name());
        }
    }
    return names;
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// This run's arguments for a child that runs `test` once. The explicit repeat
// count also overrides a GTEST_REPEAT in the environment.
std::vector<std::string> child_args(const std::vector<std::string> &args, const std::string &test)
{
    std::vector<std::string> out;
    for (const std::string &arg : args)
        if (!starts_with(arg, "--gtest_filter=") && !starts_with(arg, "--gtest_repeat=") &&
            !starts_with(arg, "--gtest_shuffle"))
            out.push_back(arg);
    out.push_back("--gtest_filter=" + test);
    out.push_back("--gtest_repeat=1");
    return out;
}

// Runs this binary with `args`, its output on ours; its wait status, or
// kTimedOut when it had to be killed.
int run_child(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = vntest::fork_child();
    if (pid == 0) {
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    if (pid < 0)
        return W_EXITCODE(127, 0);
    // Unbounded when the child cannot be watched.
    int pidfd = vntest::open_pidfd(pid);
    bool in_time = pidfd < 0 || vntest::ends_within(pidfd, kTestTimeoutSeconds);
    if (pidfd >= 0)
        close(pidfd);
    if (!in_time)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return in_time ? status : kTimedOut;
}

std::string describe(int status)
{
    if (status == kTimedOut)
        return "still running after " + std::to_string(kTestTimeoutSeconds) + " s, killed";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

class ProcessPerTest : public testing::EmptyTestEventListener {
public:
    explicit ProcessPerTest(std::vector<std::string> args) : args_(std::move(args)) {}

    // Runs before any test; when the tests go to children, this process ends here.
    void OnTestProgramStart(const testing::UnitTest &unit_test) override
    {
        std::vector<std::string> tests = selected_tests(unit_test);
        int repeat = GTEST_FLAG_GET(repeat);
        if (tests.empty() || (tests.size() == 1 && repeat == 1))
            return;
        // The shard was taken here; a child's single test is not to be sharded again.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        std::mt19937 shuffler(static_cast<unsigned>(unit_test.random_seed()));
        if (GTEST_FLAG_GET(shuffle))
            std::printf("Note: shuffling the tests with seed %d.\n", unit_test.random_seed());
        for (int round = 1; repeat < 0 || round <= repeat; round++) {
            if (GTEST_FLAG_GET(shuffle))
                std::shuffle(tests.begin(), tests.end(), shuffler);
            if (!run_round(tests, round))
                break;
        }
        std::exit(summarize());
    }

private:
    // False when a failure ends the run early.
    bool run_round(const std::vector<std::string> &tests, int round)
    {
        for (const std::string &test : tests) {
            int status = run_child(child_args(args_, test));
            runs_++;
            if (status == 0)
                continue;
            std::string name = GTEST_FLAG_GET(repeat) == 1 ? test : test + " in round " + std::to_string(round);
            failures_.push_back(name + " (" + describe(status) + ")");
            std::printf("[  FAILED  ] %s\n", failures_.back().c_str());
            if (GTEST_FLAG_GET(fail_fast))
                return false;
        }
        return true;
    }

    int summarize() const
    {
        std::printf("\n[==========] %d test runs, each in a process of its own.\n", runs_);
        std::printf("[  PASSED  ] %d of them.\n", runs_ - static_cast<int>(failures_.size()));
        for (const std::string &failure : failures_)
            std::printf("[  FAILED  ] %s\n", failure.c_str());
        if (!failures_.empty())
            std::printf("\n%zu FAILED\n", failures_.size());
        std::fflush(stdout);
        return failures_.empty() ? 0 : 1;
    }

    std::vector<std::string> args_;
    int runs_ = 0;
    std::vector<std::string> failures_;
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessPerTest(std::move(args)));
    return RUN_ALL_TESTS();
}
