/*
 * Tests that daemon mode is off by default and that the pid file is appended to exactly once,
 * removed at exit only by the process that wrote it, left alone when it cannot be opened, and
 * skipped when its directory is missing. Each pid-file test runs the library in a forked child, so
 * that the child's exit handlers run. The parent then checks the file once the child has ended.
 */
#include "vantrix_private.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

void start(vn_init_t *init, const std::string &root)
{
    // The copy gives a mutable buffer for argv, since data() on a const string yields only const
    // char.
    std::string root_copy = root;
    char program[] = "feed";
    char root_flag[] = "--application-root";
    char *argv[] = {program, root_flag, root_copy.data(), nullptr};
    // The count 3 covers program, flag and root; the trailing null is not counted.
    vn_config_init("none.conf", 3, argv);
    vn_init(init, 3, argv);
}

} // namespace

TEST(Daemon, DisabledByDefaultAndRedirectLeavesDescriptorsAlone)
{
    EXPECT_EQ(vn_daemon_disabled(), 1);
    vn_daemon_redirect();
    // F_GETFD returns -1 only for a closed descriptor, so stdout is shown still open.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST(PidFile, AppendedOnceAndRemovedAtExit)
{
    vntest::TempRoot root;
    // The existing "1\n" shows that writing appends rather than truncates.
    root.write("var/feed.pid", "1\n");
    pid_t child = vntest::fork_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static vn_init_t init = {};
        start(&init, root.path());
        _vn_write_pid_file();
        // The second call must not add the pid again.
        _vn_write_pid_file();
        std::string expected = "1\n" + std::to_string(getpid()) + "\n";
        // std::exit runs the exit handlers only after this comparison, so the file is still
        // present here.
        std::exit(vntest::read_file(root.file("var/feed.pid")) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "pid file not appended exactly once";
    EXPECT_FALSE(root.exists("var/feed.pid"));
}

TEST(PidFile, ExitOfAForkedChildLeavesTheParentsPidFile)
{
    vntest::TempRoot root;
    pid_t writer = vntest::fork_child();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        static vn_init_t init = {};
        start(&init, root.path());
        _vn_write_pid_file();
        // The grandchild inherits the exit handlers, but its exit must not remove the file written
        // by its parent.
        pid_t child = fork();
        if (child == 0)
            std::exit(0);
        int child_status = 0;
        waitpid(child, &child_status, 0);
        std::exit(root.exists("var/feed.pid") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's exit removed its parent's pid file";
    EXPECT_FALSE(root.exists("var/feed.pid"));
}

// A name that could not be opened (here another program's socket) is not
// this process's: exit leaves it alone.
TEST(PidFile, NameThatCannotBeOpenedIsNotRemovedAtExit)
{
    vntest::TempRoot root;
    std::string path = root.file("var/feed.pid");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    // A socket bound at the pid path makes that name impossible to open as a file.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    pid_t child = vntest::fork_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static vn_init_t init = {};
        start(&init, root.path());
        _vn_write_pid_file();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(root.exists("var/feed.pid"));
    close(sock);
}

TEST(PidFile, UnwritableFileIsSkippedSilently)
{
    vntest::TempRoot root;
    static vn_init_t init = {};
    // The root does not exist, so there is no var directory to write into.
    start(&init, root.file("missing"));
    _vn_write_pid_file();
    EXPECT_FALSE(root.exists("missing/var/feed.pid"));
}
