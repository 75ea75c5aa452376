// A whole run of a test binary, each test in a process of its own, sums up
// passed, skipped and failed tests apart. The binary is a real one built with
// the test main, whose tests pass, skip and fail on purpose.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The summary's first line ends so; the children's own summaries do not.
const std::string kSummaryStart = " test runs, each in a process of its own.";

// The lines of `out` from the parent's summary on, without the blank ones.
std::vector<std::string> summary_lines(const std::string &out)
{
    std::vector<std::string> lines;
    bool in_summary = false;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) {
        if (line.size() >= kSummaryStart.size() &&
            line.compare(line.size() - kSummaryStart.size(), kSummaryStart.size(), kSummaryStart) == 0) {
            lines.clear();
            in_summary = true;
        }
        if (in_summary && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

struct SummaryCase {
    const char *name;
    std::vector<std::string> flags;
    int exit_code;
    std::vector<std::string> summary;
};

const SummaryCase kCases[] = {
    {"one pass, one skip",
     {"--gtest_filter=Sample.Passes:Sample.Skips"},
     0,
     {"[==========] 2 test runs, each in a process of its own.", "[  PASSED  ] 1 of them.",
      "[  SKIPPED ] 1 test, listed below:", "[  SKIPPED ] Sample.Skips"}},
    {"every test skips",
     {"--gtest_filter=Sample.Skips:Sample.AlsoSkips"},
     0,
     {"[==========] 2 test runs, each in a process of its own.", "[  PASSED  ] 0 of them.",
      "[  SKIPPED ] 2 tests, listed below:", "[  SKIPPED ] Sample.Skips", "[  SKIPPED ] Sample.AlsoSkips",
      "ALL 2 SKIPPED, none passed"}},
    // A skip does not stop a fail-fast run; the failure does, before AlsoSkips.
    {"fail fast past a skip",
     {"--gtest_filter=Sample.*", "--gtest_fail_fast"},
     1,
     {"[==========] 3 test runs, each in a process of its own.", "[  PASSED  ] 1 of them.",
      "[  SKIPPED ] 1 test, listed below:", "[  SKIPPED ] Sample.Skips",
      "[  FAILED  ] Sample.Fails (exit code 1)", "1 FAILED"}},
    {"repeated",
     {"--gtest_filter=Sample.Passes:Sample.Skips", "--gtest_repeat=2"},
     0,
     {"[==========] 4 test runs, each in a process of its own.", "[  PASSED  ] 2 of them.",
      "[  SKIPPED ] 2 tests, listed below:", "[  SKIPPED ] Sample.Skips in round 1",
      "[  SKIPPED ] Sample.Skips in round 2"}},
};

} // namespace

TEST(TestMain, SummaryCountsSkippedTestsApartFromPassedAndFailed)
{
    for (const SummaryCase &run_case : kCases) {
        SCOPED_TRACE(run_case.name);
        std::vector<std::string> argv{TEST_MAIN_SAMPLE_BIN};
        argv.insert(argv.end(), run_case.flags.begin(), run_case.flags.end());
        vntest::RunResult result = vntest::run(argv);
        EXPECT_EQ(summary_lines(result.out), run_case.summary) << result.out;
        EXPECT_EQ(result.exit_code, run_case.exit_code);
    }
}
