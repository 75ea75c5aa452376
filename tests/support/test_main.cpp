// The main of every test binary. The tests share the process's runtime (one
// vn_init per process, the library's global state), so a run that selects
// more than one test runs each in a process of its own: this binary again,
// filtered to that one test, one after the other, with a summary at the end.
// A run of one test, and --gtest_list_tests, stay in this process.
//
// The summary counts the skipped tests apart from the passed and names them,
// and says so when every test skipped; a skip is not a failure. A skipped test
// exits 0 as a passed one does, so a child tells of its skip on a pipe whose
// descriptor it gets in a flag of this main's own, taken out of argv before
// gtest sees it.
//
// Flags: --gtest_filter chooses the tests here and is replaced in each child.
// --gtest_repeat repeats the selection here, every run in a fresh process, so
// a repeated single test is split too. --gtest_shuffle shuffles the order here
// with gtest's seed. --gtest_fail_fast stops at the first failed child. Every
// other flag goes to each child as given, so a --gtest_output file holds the
// report of the last child only.
#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Far above what any test takes; only a hung child reaches it.
constexpr int kTestTimeoutSeconds = 300;
constexpr int kTimedOut = -1; // a wait status no process ends with

// Names the write end of the child's report pipe; only a parent passes it.
constexpr std::string_view kReportFdFlag = "--vantrix_report_fd=";
// What a child writes there when its test skipped.
constexpr std::string_view kSkippedReport = "skipped";

struct ChildResult {
    int status = 0;       // its wait status, or kTimedOut
    bool skipped = false; // it exited 0 and reported that its test skipped
};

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

// Waits for `pid`; its wait status, or kTimedOut when it had to be killed.
int wait_child(pid_t pid)
{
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

// What the child wrote on its report pipe. The read does not block, since a
// process the test forked may still hold the write end.
std::string read_report(int from)
{
    char text[kSkippedReport.size() + 1];
    ssize_t got = read(from, text, sizeof text);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// Runs this binary with `args`, its output on ours, and waits for it; it is
// killed when it runs past the time-out.
ChildResult run_child(std::vector<std::string> args)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0)
        return {W_EXITCODE(127, 0), false};
    args.push_back(std::string(kReportFdFlag) + std::to_string(report[1]));
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = vntest::fork_child();
    if (pid == 0) {
        fcntl(report[1], F_SETFD, 0); // kept across the exec, for the report
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(report[1]);
    ChildResult result;
    result.status = pid < 0 ? W_EXITCODE(127, 0) : wait_child(pid);
    result.skipped = result.status == 0 && read_report(report[0]) == kSkippedReport;
    close(report[0]);
    return result;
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
            ChildResult result = run_child(child_args(args_, test));
            runs_++;
            std::string name = GTEST_FLAG_GET(repeat) == 1 ? test : test + " in round " + std::to_string(round);
            if (result.skipped)
                skips_.push_back(name);
            if (result.status == 0)
                continue;
            failures_.push_back(name + " (" + describe(result.status) + ")");
            std::printf("[  FAILED  ] %s\n", failures_.back().c_str());
            if (GTEST_FLAG_GET(fail_fast))
                return false;
        }
        return true;
    }

    int summarize() const
    {
        size_t passed = static_cast<size_t>(runs_) - skips_.size() - failures_.size();
        std::printf("\n[==========] %d test runs, each in a process of its own.\n", runs_);
        std::printf("[  PASSED  ] %zu of them.\n", passed);
        if (!skips_.empty())
            std::printf("[  SKIPPED ] %zu test%s, listed below:\n", skips_.size(), skips_.size() == 1 ? "" : "s");
        for (const std::string &skip : skips_)
            std::printf("[  SKIPPED ] %s\n", skip.c_str());
        for (const std::string &failure : failures_)
            std::printf("[  FAILED  ] %s\n", failure.c_str());
        if (!failures_.empty())
            std::printf("\n%zu FAILED\n", failures_.size());
        else if (passed == 0)
            std::printf("\nALL %zu SKIPPED, none passed\n", skips_.size());
        std::fflush(stdout);
        return failures_.empty() ? 0 : 1;
    }

    std::vector<std::string> args_;
    int runs_ = 0;
    std::vector<std::string> skips_;
    std::vector<std::string> failures_;
};

// Takes the report flag out of argv, so that neither gtest nor a child of
// this process sees it; the descriptor it names, or -1 when there is none
// or it is not open.
int take_report_fd(int &argc, char **argv)
{
    int fd = -1;
    int kept = 0;
    for (int i = 0; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg.substr(0, kReportFdFlag.size()) != kReportFdFlag) {
            argv[kept++] = argv[i];
            continue;
        }
        std::string_view number = arg.substr(kReportFdFlag.size());
        auto parsed = std::from_chars(number.data(), number.data() + number.size(), fd);
        if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size())
            fd = -1;
    }
    argc = kept;
    argv[argc] = nullptr;
    // Not for the programs the test runs.
    if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        fd = -1;
    return fd;
}

// Tells the parent that this child's test skipped. A failed write leaves the
// skip counted as a pass, which is all the parent could make of it.
void report_skip(int fd)
{
    if (write(fd, kSkippedReport.data(), kSkippedReport.size()) != static_cast<ssize_t>(kSkippedReport.size()))
        std::perror("test main: cannot report the skip to the parent");
}

} // namespace

int main(int argc, char **argv)
{
    int report_fd = take_report_fd(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessPerTest(std::move(args)));
    int result = RUN_ALL_TESTS();
    if (report_fd >= 0 && result == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        report_skip(report_fd);
    return result;
}
