/*
 * Tests the runtime's start-up helpers inside this process: filename pattern expansion, the
 * version, the fatal-exit log line, uptime text, how the application name and root are settled,
 * and the monitoring templates. Most Identity tests call start, which passes a made-up command
 * line to vn_config_init and then to vn_init. Each outcome therefore depends on the arguments and
 * working directory a test sets first. The last test drives a separate node process over the wire
 * and checks which descriptors a program spawned by that node holds. Several tests change
 * process-wide state such as HOME and the working directory, and nothing here restores it.
 */
#include "vantrix_private.h"
#include "peer_node.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string expand(const char *format, size_t bufsize = 4096)
{
    // The buffer is filled with 'x' and read back through c_str, so the result ends at the first
    // NUL that vn_filename_expand wrote; with "abcdef" and a size of 4 that NUL sits at index 3,
    // giving "abc".
    std::string buffer(bufsize, 'x');
    vn_filename_expand(format, buffer.data(), bufsize);
    return buffer.c_str();
}

std::string host_name()
{
    char host[256] = {};
    // Passing one less than the array size keeps its last byte zero, so the name is terminated
    // even when gethostname fills all it was given.
    gethostname(host, sizeof host - 1);
    return host;
}

// The descriptors a process holds, each with what it names.
std::map<int, std::string> descriptors_of(const std::string &process)
{
    std::map<int, std::string> held;
    // read_symlink takes an error code, so an entry that closes during the listing reads as an
    // empty target instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + process + "/fd")) {
        std::error_code gone;
        held[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), gone).string();
    }
    return held;
}

// Waits until the file holds `text`; false at the deadline.
bool wait_file(const vntest::TempRoot &root, const std::string &relative, const std::string &text)
{
    // The deadline is a steady_clock point, so a change to the wall clock does not move it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(vntest::kWireDeadline);
    while (!root.exists(relative) || root.read(relative) != text) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A poll on no descriptors serves as a 10 ms sleep between reads of the file.
        poll(nullptr, 0, 10);
    }
    return true;
}

std::string listed(const std::map<int, std::string> &descriptors)
{
    std::string text;
    for (const auto &[fd, target] : descriptors)
        text += std::to_string(fd) + " -> " + target + "\n";
    return text;
}

} // namespace

TEST(FilenameExpand, PatternsWithoutAStartUpRecord)
{
    // %u expands from HOME, so HOME is set to a known path here.
    setenv("HOME", "/home/feed", 1);
    struct Case {
        const char *format;
        std::string expected;
    } cases[] = {
        {"plain/name.log", "plain/name.log"},
        {"v%M.%m", "v5.2"},
        {"%u/.rc", "/home/feed/.rc"},
        {"%h", host_name()},
        {"%a.%x/%%", "./"},   // no name yet; unknown letters and %% give nothing
        {"%r/var/%a.pid", "/var/.pid"},
        {"end%", "end"},      // a trailing % ends the expansion
    };
    // Each case is checked on its own, and a failure names the format it came from.
    for (const Case &c : cases)
        EXPECT_EQ(expand(c.format), c.expected) << c.format;
}

TEST(FilenameExpand, HomeUnsetExpandsToNothing)
{
    // With no HOME the %u part yields nothing, and the brackets around it show that no placeholder
    // text was left behind.
    unsetenv("HOME");
    EXPECT_EQ(expand("[%u]"), "[]");
}

TEST(FilenameExpand, OutputIsCutOneShortOfTheBuffer)
{
    // With a buffer of n bytes, at most n - 1 characters are kept: size 1 leaves only the
    // terminator, size 4 keeps "abc", and "%M%m%M%m" in 3 bytes keeps "52" of the expanded "5252".
    EXPECT_EQ(expand("abcdef", 1), "");
    EXPECT_EQ(expand("abcdef", 4), "abc");
    EXPECT_EQ(expand("%M%m%M%m", 3), "52");
}

TEST(FilenameExpand, VersionIsFiveTwo)
{
    int major = 0, minor = 0;
    // Both values come back through pointers; starting them at zero means a getter that wrote
    // nothing fails the checks.
    _vn_get_version(&major, &minor);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 2);
}

TEST(ExitLog, WithoutARecordWritesNoneAndExitsWithTheCode)
{
    // With no start-up record the line is prefixed "NONE". The death test matches the whole of
    // standard error, so it must end with the format's own newline plus one more.
    EXPECT_EXIT(_vn_exit_log(2, "Cannot create event_log: %s\n", "x.log"),
                testing::ExitedWithCode(2), "^NONE: Cannot create event_log: x.log\n\n$");
}

TEST(Uptime, RoundsUpToTheMinuteAndShowsDays)
{
    // Uptime shows whole minutes rounded up: 61 s is just over one minute and shows 00:02, while
    // 90000 s is 25 hours and shows 1 day and 01:00.
    struct Case {
        time_t seconds;
        const char *expected;
    } cases[] = {
        {0, "up 00:00"},
        {61, "up 00:02"},
        {3600, "up 01:00"},
        {90000, "up 1 days, 01:00"},
    };
    for (const Case &c : cases) {
        char text[50];
        _vn_format_uptime(c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.expected) << c.seconds;
    }
}

namespace {

// Starts the runtime in this process with `args` after the program path.
int start(vn_init_t *init, std::vector<std::string> args, const char *program = "/usr/bin/feed.exe")
{
    // These are static so the strings and the pointer array outlive the call; each call clears and
    // rebuilds both, so pointers taken from an earlier call stop being valid.
    static std::vector<std::string> storage;
    static std::vector<char *> argv;
    storage = std::move(args);
    // The program path goes first, as argv[0] does for a real process, so args holds only what
    // follows it.
    storage.insert(storage.begin(), program);
    argv.clear();
    for (std::string &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    // The configuration layer reads the command line before vn_init does.
    vn_config_init("none.conf", argc, argv.data());
    return vn_init(init, argc, argv.data());
}

// Filled by record_exit, which a test installs as exit_func so that a fatal start-up error is
// recorded instead of ending the test process.
std::vector<std::pair<int, std::string>> exits;

void record_exit(int32_t code, const char *text)
{
    exits.emplace_back(code, text);
}

} // namespace

TEST(Identity, NameFromTheCommandLosesExeAndThePath)
{
    // The record is static, as in the tests below, so it stays alive after the test returns.
    static vn_init_t init = {};
    start(&init, {"--application-root", "/opt/app/"});
    // "/usr/bin/feed.exe" loses its directory and its ".exe", and the root loses its trailing
    // slash.
    EXPECT_STREQ(init.application_name, "feed");
    EXPECT_STREQ(vn_get_app_name(), "feed");
    EXPECT_STREQ(init.application_root, "/opt/app");
    EXPECT_EQ(expand("%r/var/%a.pid"), "/opt/app/var/feed.pid");
}

TEST(Identity, ReadOnlyExeNameOfTheRecordIsCopiedShortened)
{
    vntest::TempRoot root;
    static vn_init_t init = {};
    // The record's name points at a string literal, so the shortened "quotes" is a copy rather
    // than an edit in place; the event log is then named from it.
    init.application_name = const_cast<char *>("quotes.exe");
    start(&init, {"--application-root", root.path()});
    EXPECT_STREQ(init.application_name, "quotes");
    EXPECT_TRUE(root.exists("var/event-quotes.log"));
}

TEST(Identity, ConfiguredNameReplacesTheRecords)
{
    vntest::TempRoot root;
    static vn_init_t init = {};
    init.application_name = const_cast<char *>("quotes");
    // A -n on the command line wins over the name set in the record.
    start(&init, {"-n", "feedname", "--application-root", root.path()});
    EXPECT_STREQ(init.application_name, "feedname");
    EXPECT_STREQ(vn_get_app_name(), "feedname");
}

TEST(Identity, RootDefaultsToTheWorkingDirectory)
{
    vntest::TempRoot root;
    // With no --application-root the root is the working directory, so the test first moves into a
    // fresh directory.
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    static vn_init_t init = {};
    start(&init, {});
    EXPECT_EQ(std::string(init.application_root), root.path());
}

TEST(Identity, RootStartedInSlashIsTmp)
{
    // Starting from / gives /tmp as the root instead of /.
    ASSERT_EQ(chdir("/"), 0);
    static vn_init_t init = {};
    start(&init, {});
    EXPECT_STREQ(init.application_root, "/tmp");
}

TEST(Identity, RelativeRootBecomesTheAbsoluteDirectory)
{
    vntest::TempRoot root;
    root.write("app/.keep", "");
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    static vn_init_t init = {};
    // A relative root is resolved against the working directory and loses its trailing slash, so
    // "app/" becomes the absolute path of "app" inside the temporary root.
    start(&init, {"--application-root", "app/"});
    EXPECT_EQ(std::string(init.application_root), root.file("app"));
}

TEST(ExitLog, UsesTheConfiguredNameBeforeTheRecordHasOne)
{
    const char *argv[] = {"prog", "-n", "feed", nullptr};
    // Only the configuration is read, with no vn_init, so the name comes from -n alone.
    vn_config_init("none.conf", 3, const_cast<char **>(argv));
    EXPECT_EQ(expand("%a.log"), "feed.log");
    EXPECT_EXIT(_vn_exit_log(1, "Missing endif in file %s\n", "a.conf"), testing::ExitedWithCode(1),
                "^feed: Missing endif in file a.conf\n");
}

TEST(ExitLog, ExitHookStopsStartUpAtTheFirstFatalError)
{
    static vn_init_t init = {};
    // With exit_func set, a fatal error calls it and start returns -1; a single recorded exit,
    // here with code 4, shows that start-up went no further than the first error.
    init.exit_func = record_exit;
    EXPECT_EQ(start(&init, {"-d", "--application-root", "/nonexistent/feed"}), -1);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].first, 4);
    EXPECT_EQ(exits[0].second, "Cannot change to application root /nonexistent/feed: No such file or directory\n");
}

TEST(ProcessMonitoring, TemplatesAreDeclaredAndTheMemoryGetterAnswers)
{
    vntest::TempRoot root;
    static vn_init_t init = {};
    init.application_name = const_cast<char *>("quotes");
    start(&init, {"--application-root", root.path()});

    char *text = nullptr;
    size_t size = 0;
    // open_memstream collects what the template call writes; the text and size are final only
    // after fclose, and the buffer is then released with free.
    FILE *document = open_memstream(&text, &size);
    vn_monitor_document_templates(document);
    fclose(document);
    std::string templates(text, size);
    free(text);
    size_t system = templates.find("quotes.server.system");
    size_t library = templates.find("quotes.server.vantrix");
    ASSERT_NE(system, std::string::npos) << templates;
    ASSERT_NE(library, std::string::npos) << templates;
    // The system template must appear before the runtime's own in the written text.
    EXPECT_LT(system, library);
    for (const char *member : {"current-directory", "cpu-usage", "shutdown", "memory-usage", "addresses",
                               "vantrix-build-number"})
        EXPECT_NE(templates.find(member), std::string::npos) << member;

    // The active value is looked up by template, entry and member name; a null text is shown as
    // empty so the failure message still prints.
    vn_monitor_t *memory = vnmon_get_active("quotes.server.system", "SINGLETON", "memory-usage");
    ASSERT_NE(memory, nullptr);
    std::string shown = memory->data.c != nullptr ? memory->data.c : "";
    EXPECT_NE(shown.find(" kB"), std::string::npos) << shown;
    vn_monitor_free(memory);
}

// A program the application starts gets none of the runtime's descriptors:
// it holds no port, log, link or wake-up pair, and keeps no piped log's
// command from seeing the end of its input.
TEST(StartedProgram, HoldsOnlyTheStandardDescriptorsAndNoneOfTheRuntimesPorts)
{
    // The node, certificate and remote listener are set up before the descriptor snapshot below.
    // Anything they leave open and inheritable in this process is therefore counted as inherited,
    // not as the runtime's.
    vntest::Node node;
    vntest::make_certificate(node.root(), "server");
    vntest::WireListener remote;
    // What the node inherits from this process, beside its 0, 1 and 2.
    std::map<int, std::string> inherited = descriptors_of("self");
    // F_GETFD gives 0 only for an open descriptor without close-on-exec. A descriptor marked
    // close-on-exec, or one already closed such as the listing's own, is dropped, leaving what an
    // exec would pass on.
    std::erase_if(inherited, [](const auto &held) { return fcntl(held.first, F_GETFD) != 0; });
    // Both ports are chosen again for each try: a test beside this one may
    // have taken either.
    int ssl_port = -1;
    // The callback gets the listening port for each try and returns the whole configuration; the
    // test needs a positive port back.
    int port = vntest::start_listening(node, [&](int listen) {
        ssl_port = vntest::free_tcp_port();
        std::string ssl = "vantrix-sslport " + std::to_string(ssl_port) + "\nstart-ssl\nenable-server\nserver-cert " +
                          node.root().file("server.pem") + "\nserver-key " + node.root().file("server.key") +
                          "\nend-ssl\n";
        // The node gets two peers: one it accepts, labelled "in" with id 20, and one it connects
        // out to on the remote listener, labelled "out" with id 30. The "up 0 20" and "up 1 30"
        // lines below confirm both.
        std::string peers = vntest::accept_peer("in", 20) + vntest::connect_peer("out", 30, remote.port());
        return vntest::node_conf(10, "alpha", listen, peers) + "event-module epoll\nudp-port 0\n" + ssl;
    });
    ASSERT_GT(port, 0);
    // An accepted link and an outgoing one, each with its queue.
    vntest::WireSocket in = vntest::WireSocket::connect_to(port);
    in.send(vntest::frame(5, vntest::info_payload(0, 0, 20, "in")));
    vntest::WireSocket out = remote.accept();
    vntest::WireFrame info;
    ASSERT_TRUE(out.read_frame_of(5, &info)); // a connector speaks first
    out.send(vntest::frame(5, vntest::info_payload(0, 0, 30, "out")));
    ASSERT_TRUE(node.expect("up 0 20"));
    ASSERT_TRUE(node.expect("up 1 30"));
    // sort writes its file only once its input has ended.
    node.command("piped-log sort -o " + node.root().file("sorted.txt"));
    std::string opened;
    ASSERT_TRUE(node.expect("piped-log", &opened));
    ASSERT_EQ(opened, "piped-log");

    // The program ends by itself within a minute should the test not end it.
    node.command("spawn echo running; i=0; while [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done");
    std::string spawned;
    ASSERT_TRUE(node.expect("spawned ", &spawned));
    // "spawned " is eight characters long, so the pid is the text after it.
    pid_t program = std::stoi(spawned.substr(8));
    ASSERT_GT(program, 0);
    // Kills the program however the test leaves this scope, including a failed assertion.
    struct Killer {
        pid_t pid;
        ~Killer() { kill(pid, SIGKILL); }
    } killer{program};
    // Once the program runs its own code, its exec has closed what it closes.
    ASSERT_TRUE(node.expect("running"));
    std::map<int, std::string> extra = descriptors_of(std::to_string(program));
    // The standard descriptors and those this test process already passed down are not the
    // runtime's; anything left came from it.
    std::erase_if(extra, [&](const auto &held) { return held.first <= 2 || inherited.contains(held.first); });
    EXPECT_TRUE(extra.empty()) << listed(extra);

    // The command got the log on its standard input, and its end.
    node.command("free-piped-log");
    ASSERT_TRUE(node.expect("piped-log freed"));
    // sort writes sorted.txt only after its input ends, so the file's content shows both that the
    // line arrived and that the pipe was closed.
    EXPECT_TRUE(wait_file(node.root(), "sorted.txt", "through the pipe\n"));
    // The node ends and the program runs on: the node's ports are free.
    ASSERT_EQ(node.stop(), 0);
    // A new listening socket on each port succeeds only if no process, including the still-running
    // program, holds the node's old socket.
    for (int freed : {port, ssl_port}) {
        sock_t again = vn_listen_socket(nullptr, freed, 1);
        EXPECT_GE(again, 0) << "port " << freed << ": " << std::strerror(errno);
        if (again >= 0)
            close(again);
    }
}
