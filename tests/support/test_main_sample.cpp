// Tests with known outcomes, which test_main_test runs whole under the test
// main to check its summary. Not registered with CTest, since Sample.Fails
// fails on purpose.
#include <gtest/gtest.h>

TEST(Sample, Skips)
{
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Sample, Passes) {}

TEST(Sample, Fails)
{
    FAIL() << "failed on purpose";
}

TEST(Sample, AlsoSkips)
{
    GTEST_SKIP() << "skipped on purpose";
}
