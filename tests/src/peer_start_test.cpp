// Peer start-up: the runtime started in this process from real configuration
// files (the test thread is the init thread, its loop is never run, so nothing
// connects), observed on the peer threads themselves; and the exits of start-up
// observed through real morvask processes.
#include "peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using vntest::RunResult;
using vntest::TempRoot;

namespace {

// Starts the runtime from `conf` in `root` with the application name `app`;
// returns vn_init's result. The record and the arguments stay reachable for
// the life of the process, as the runtime keeps them.
int start_runtime(const TempRoot &root, const std::string &conf, const std::string &app = "peerstart")
{
    // Every case's configuration goes after an application name and a DEBUG log level, so no case
    // sets these itself.
    root.write("peers.conf", "application-name " + app + "\nlog-level DEBUG\n" + conf);
    static vn_init_t init{};
    static std::string log_file = root.file("var/event.log");
    init.logfile = log_file.data();
    static std::vector<std::string> args{"peer_start_test", "-r", root.path()};
    static std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // The configuration is read from peers.conf with the same argument vector that vn_init then
    // gets, and those arguments carry the root the file was just written to.
    vn_config_init("peers.conf", static_cast<int>(args.size()), argv.data());
    // The tests only check that this result is not negative.
    return vn_init(&init, static_cast<int>(args.size()), argv.data());
}

// What a call run on a peer's thread saw there.
struct OnThread {
    // Filled on the peer's thread: its pthread id, to compare with the thread record's id, and the
    // kernel's name for the thread, which is at most 15 characters.
    pthread_t thread{};
    std::string system_name;
};

// Callback run on a peer's thread: the int argument is unused, data must point at an OnThread, and
// it always returns 0.
int look_around(int, void *data)
{
    auto *seen = static_cast<OnThread *>(data);
    seen->thread = pthread_self();
    // PR_GET_NAME writes up to 16 bytes, a 15-character name and its terminator, so the buffer is
    // exactly large enough.
    char name[16] = "";
    prctl(PR_GET_NAME, name, 0, 0, 0);
    seen->system_name = name;
    return 0;
}

// seen is read as soon as vn_peer_send_message returns, so the result depends on the callback
// having run on the peer's thread by then.
OnThread on_peer_thread(int peer)
{
    OnThread seen;
    vn_peer_send_message(peer, 0, &seen, look_around);
    return seen;
}

// Counts overlapping matches, because each search restarts one byte after the last match: "aaa"
// holds "aa" twice.
int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// One start-up shape: thread_names is what each peer's thread_name must be, threads is how many
// distinct threads the peers end up on, and pool_size is c_peer_thread_pool_size afterwards, -1 in
// the cases that configure no pool.
struct DealingCase {
    const char *name;
    std::string conf;
    std::vector<std::string> thread_names; // per peer
    int threads;                           // distinct system threads
    int pool_size;                         // peer-thread-pool-size after start-up
};

class ThreadDealing : public testing::TestWithParam<DealingCase> {};

} // namespace

TEST_P(ThreadDealing, PeersRunOnTheirNamedThreads)
{
    const DealingCase &c = GetParam();
    TempRoot root;
    ASSERT_GE(start_runtime(root, c.conf), 0);
    // The configuration must have made exactly one peer per expected name.
    ASSERT_EQ(vn_num_peers, static_cast<int>(c.thread_names.size()));
    std::set<pthread_t> threads;
    for (int i = 0; i < vn_num_peers; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(peer_array[i].thread_name, c.thread_names[static_cast<size_t>(i)].c_str());
        // The peer's thread record carries the peer's configured thread name.
        EXPECT_STREQ(peer_array[i].thread->name, peer_array[i].thread_name);
        OnThread seen = on_peer_thread(i);
        // The callback must have run on the thread the record names, and not on the test thread,
        // whose loop is never run.
        EXPECT_TRUE(pthread_equal(seen.thread, peer_array[i].thread->thread_id));
        EXPECT_FALSE(pthread_equal(seen.thread, pthread_self()));
        threads.insert(seen.thread);
    }
    // Peers that share a thread add a single entry to the set, so its size is the number of
    // distinct threads.
    EXPECT_EQ(static_cast<int>(threads.size()), c.threads);
    EXPECT_EQ(c_peer_thread_pool_size, c.pool_size);
    std::string log = root.read("var/event.log");
    // One start-up line is logged per distinct thread, not per peer.
    EXPECT_EQ(count_of(log, "is starting up"), c.threads) << log;
    EXPECT_NE(log.find("Peer 0 is on thread <" + c.thread_names[0] + ">"), std::string::npos) << log;
}

// Worked cases: with no pool each peer gets peer-<index>; a pool of 2 deals three peers ptpt-0,
// ptpt-1, ptpt-0 in turn; a pool of 5 for two peers is lowered to 2; peers naming the same thread
// share it while the unnamed peer between them keeps peer-1; a named peer takes no turn, so peers
// 0, 2 and 3 get ptpt-0, ptpt-1, ptpt-0, which with "own" makes three threads.
INSTANTIATE_TEST_SUITE_P(
    Start, ThreadDealing,
    testing::Values(
        DealingCase{"OwnThreadEach", "add-peer\nend-peer\nadd-peer\nend-peer\n", {"peer-0", "peer-1"}, 2, -1},
        DealingCase{"PoolDealtInTurn",
                    "peer-thread-pool-size 2\nadd-peer\nend-peer\nadd-peer\nend-peer\nadd-peer\nend-peer\n",
                    {"ptpt-0", "ptpt-1", "ptpt-0"},
                    2,
                    2},
        DealingCase{"PoolLoweredToThePeerCount",
                    "peer-thread-pool-size 5\nadd-peer\nend-peer\nadd-peer\nend-peer\n",
                    {"ptpt-0", "ptpt-1"},
                    2,
                    2},
        DealingCase{"SharedNameSharesAThread",
                    "add-peer\nthread-name feeds\nend-peer\nadd-peer\nend-peer\nadd-peer\nthread-name feeds\n"
                    "end-peer\n",
                    {"feeds", "peer-1", "feeds"},
                    2,
                    -1},
        DealingCase{"PoolContinuesPastNamedPeers",
                    "peer-thread-pool-size 2\nadd-peer\nend-peer\nadd-peer\nthread-name own\nend-peer\nadd-peer\n"
                    "end-peer\nadd-peer\nend-peer\n",
                    {"ptpt-0", "own", "ptpt-1", "ptpt-0"},
                    3,
                    2}),
    [](const testing::TestParamInfo<DealingCase> &info) { return info.param.name; });

TEST(PeerStart, PeerNamingAPoolThreadIsLoggedAndKeepsIt)
{
    TempRoot root;
    // Peer 0 names the pool's second thread and keeps it, and this is logged; peer 1 is unnamed
    // and is dealt ptpt-0.
    ASSERT_GE(start_runtime(root, "peer-thread-pool-size 2\nadd-peer\nthread-name ptpt-1\nend-peer\nadd-peer\nend-peer\n"),
              0);
    EXPECT_STREQ(peer_array[0].thread_name, "ptpt-1");
    EXPECT_STREQ(peer_array[1].thread_name, "ptpt-0");
    EXPECT_NE(root.read("var/event.log").find("Configured thread name for peer 0 is a pool thread <ptpt-1>"),
              std::string::npos);
}

// The system name: as much of the application name as leaves room for the
// thread name in 15 characters, at least 5 of it, cut to 15.
TEST(PeerStart, SystemThreadNamesAreCutToFifteenCharacters)
{
    TempRoot root;
    ASSERT_GE(start_runtime(root,
                            "add-peer\nthread-name peer-12\nend-peer\n"
                            "add-peer\nthread-name twelve-chars\nend-peer\n"
                            "add-peer\nthread-name t\nend-peer\n",
                            "tenletters"),
              0);
    // Traced: tenletters has 10 characters and peer-12 has 7, so 15 - 7 - 1 for the dash leaves
    // room for 7 of the application name, giving tenlett-peer-12, exactly 15.
    EXPECT_EQ(on_peer_thread(0).system_name, "tenlett-peer-12");
    // twelve-chars leaves 15 - 12 - 1 = 2, which is under the floor of 5, so tenle-twelve-chars is
    // built and then cut to 15, losing "ars".
    EXPECT_EQ(on_peer_thread(1).system_name, "tenle-twelve-ch");
    // t leaves room for 13, more than the whole application name, so nothing is cut and the name
    // has 12 characters.
    EXPECT_EQ(on_peer_thread(2).system_name, "tenletters-t");
    // The log shows the cut name that the thread was given.
    EXPECT_NE(root.read("var/event.log").find("Setting name of thread to <tenlett-peer-12> "), std::string::npos);
}

TEST(PeerStart, RecordsAreCompletedFromTheProcessSettings)
{
    TempRoot root;
    // Process settings are vantrix-id, vantrix-name and peer-monitor-interval; the first peer
    // overrides the name and the interval, the second the label, the remote name and the id.
    ASSERT_GE(start_runtime(root, "vantrix-id 21\nvantrix-name node-%a\npeer-monitor-interval 12\n"
                                  "add-peer\nlocal-name me-%n\nlocal-flags noconnect\nlocal-type active\n"
                                  "monitor-interval 3\nend-peer\n"
                                  "add-peer\nlabel second\nremote-name far\nlocal-id 4\nend-peer\n"),
              0);
    const peer_t &first = peer_array[0];
    EXPECT_EQ(first.num, 0);
    // With no label, the peer's monitor name and its label are its index as text.
    EXPECT_STREQ(first.mon_name, "0");
    EXPECT_STREQ(first.label, "0");
    // %n in a local name expands to the application name.
    EXPECT_STREQ(first.local_name, "me-peerstart");
    // An unset remote name defaults to src- followed by the peer's index.
    EXPECT_STREQ(first.remote_name, "src-0");
    // With no local-id, the peer takes the process's vantrix-id.
    EXPECT_EQ(first.local_id, 21);
    EXPECT_EQ(first.mon_interval, 3.0);
    // The no-connect flag disables the peer and is not sent on.
    EXPECT_EQ(first.reject_conns, 1);
    EXPECT_EQ(first.local_flags, 0);
    // local-type active is stored as 1.
    EXPECT_EQ(first.local_type, 1);
    EXPECT_EQ(vn_peer_enabled_state(0), 0);

    const peer_t &second = peer_array[1];
    EXPECT_STREQ(second.label, "second");
    // The process's node-%a fills in the second peer's local name, with %a expanded.
    EXPECT_STREQ(second.local_name, "node-peerstart");
    EXPECT_STREQ(second.remote_name, "far");
    EXPECT_EQ(second.local_id, 4);
    // The first peer's own monitor-interval of 3 wins; the second peer inherits the process's 12.
    EXPECT_EQ(second.mon_interval, 12.0);
    EXPECT_EQ(second.reject_conns, 0);
    // Lookup finds a configured label and also a default label equal to the index.
    EXPECT_EQ(vn_peer_by_label("second"), 1);
    EXPECT_EQ(vn_peer_by_label("0"), 0);

    // The global record takes the process's interval and runs on the init thread, which here is
    // the test thread.
    EXPECT_STREQ(default_peer.mon_name, "global");
    EXPECT_EQ(default_peer.mon_interval, 12.0);
    ASSERT_NE(default_peer.thread, nullptr);
    EXPECT_STREQ(default_peer.thread->name, "DefaultPeerThread");
    EXPECT_TRUE(pthread_equal(default_peer.thread->thread_id, pthread_self()));
    // A packet log named after the application is created when there are peers; the test below
    // shows that none is created without peers.
    EXPECT_TRUE(root.exists("var/packet-peerstart.log"));
}

TEST(PeerStart, WithoutPeersNoPacketLogAndNoThread)
{
    TempRoot root;
    // An empty configuration starts no peers.
    ASSERT_GE(start_runtime(root, ""), 0);
    EXPECT_EQ(vn_num_peers, 0);
    EXPECT_FALSE(root.exists("var/packet-peerstart.log"));
    // No peer thread logged its start-up.
    EXPECT_EQ(count_of(root.read("var/event.log"), "is starting up"), 0);
    // The global record still gets its thread.
    ASSERT_NE(default_peer.thread, nullptr);
    EXPECT_STREQ(default_peer.mon_name, "global");
}

TEST(PeerStart, SendMessageRunsOnTheInitThreadForTheGlobalRecordsThread)
{
    TempRoot root;
    ASSERT_GE(start_runtime(root, "add-peer\nend-peer\n"), 0);
    // The init thread owns its channel, so the call runs at once here.
    OnThread seen;
    tarvelutil_signalany_exec(default_peer.thread->signalany, 0, look_around, &seen, 0);
    EXPECT_TRUE(pthread_equal(seen.thread, pthread_self()));
}

// Name templates

TEST(VantrixName, TemplatesExpandHostAndApplicationWithin255Characters)
{
    // The short host name is the part before the first dot, or the whole name when there is no
    // dot, since find then returns npos and substr keeps everything.
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    std::string short_host(host);
    short_host = short_host.substr(0, short_host.find('.'));
    // Expectations are built from the process's current application name, so the cases hold
    // whatever that name is.
    std::string app = vn_get_app_name();
    // Cases: %a and %h expand, and %n is also the application name; an unknown escape such as %x,
    // a doubled %% and a trailing % are kept as written; results stop at 255 characters, so 253
    // z's leave room for 2 characters of %a, 254 z's leave room for only the % of an unknown %q,
    // and 255 z's leave room for nothing.
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"%a-%h", app + "-" + short_host},
        {"%n", app},
        {"x%xy", "x%xy"},
        {"%%", "%%"},
        {"end%", "end%"},
        {"", ""},
        {std::string(300, 'z'), std::string(255, 'z')},
        {std::string(253, 'z') + "%a", std::string(253, 'z') + app.substr(0, 2)},
        {std::string(254, 'z') + "%q", std::string(254, 'z') + "%"},
        {std::string(255, 'z') + "%a", std::string(255, 'z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each result is compared and then released with vn_free.
        char *expanded = _vn_create_vantrix_name(c.name.c_str());
        EXPECT_EQ(expanded, c.expected);
        vn_free(expanded);
    }
}

// Exits, through real processes

namespace {

// Runs the real binary against morvask.conf in root. A non-empty prefix runs it through sh -c as
// "prefix exec" with each argument single-quoted, so shell settings such as a ulimit apply to the
// process that replaces the shell.
RunResult run_on(const TempRoot &root, const std::string &conf, const std::string &prefix = "")
{
    root.write("morvask.conf", "application-name peerstart\n" + conf);
    std::vector<std::string> args{MORVASK_BIN, "--application-root", root.path()};
    if (prefix.empty())
        return vntest::run(args, root.path());
    std::string command = prefix + " exec";
    for (const std::string &arg : args)
        command += " '" + arg + "'";
    return vntest::run({"/bin/sh", "-c", command}, root.path());
}

struct ExitCase {
    const char *name;
    std::string conf;
    // The expected exit code; message is matched after the "peerstart: " prefix.
    int code;
    std::string message; // empty: none expected
};

class StartExits : public testing::TestWithParam<ExitCase> {};

// Returns count empty peer blocks, used to probe the peer limit.
std::string many_peers(int count)
{
    std::string conf;
    for (int i = 0; i < count; i++)
        conf += "add-peer\nend-peer\n";
    return conf;
}

} // namespace

TEST_P(StartExits, EndWithTheirCodeAndMessage)
{
    const ExitCase &c = GetParam();
    TempRoot root;
    RunResult result = run_on(root, c.conf);
    EXPECT_EQ(result.exit_code, c.code) << result.err;
    // When no message is expected, standard error must be wholly empty.
    if (c.message.empty())
        EXPECT_EQ(result.err, "");
    else
        EXPECT_NE(result.err.find("peerstart: " + c.message), std::string::npos) << result.err;
}

// Cases: a label clashes with another label, or with an earlier peer's default label, which is its
// index. A repeated remote-id is refused when the earlier peer has no address (no settings, or
// only a port), but accepted when it has an address or when only the later peer has a port. 1024
// peers is one over the limit of 1023. A packet log in a missing directory exits with 2 and names
// the path after %a is expanded.
INSTANTIATE_TEST_SUITE_P(
    Start, StartExits,
    testing::Values(
        ExitCase{"DuplicateLabel", "add-peer\nlabel a\nend-peer\nadd-peer\nlabel b\nend-peer\nadd-peer\nlabel a\nend-peer\n",
                 1, "Peer label <a> is duplicated defined in peer index 0 and peer index 2\n"},
        ExitCase{"LabelEqualToAnEarlierNumber", "add-peer\nend-peer\nadd-peer\nlabel 0\nend-peer\n", 1,
                 "Peer label <0> is duplicated defined in peer index 0 and peer index 1\n"},
        ExitCase{"AcceptOnlyRemoteIdTakenByAnAcceptOnlyPeer",
                 "add-peer\nremote-id 5\nend-peer\nadd-peer\nremote-id 5\nend-peer\n", 1,
                 "Peer remote-id <5> is duplicated defined in peer index 0 and peer index 1\n"},
        ExitCase{"RemoteIdOfAnEarlierPeerWithPortsOnly",
                 "add-peer\nremote-id 5\nport 7001\nend-peer\nadd-peer\nremote-id 5\nend-peer\n", 1,
                 "Peer remote-id <5> is duplicated defined in peer index 0 and peer index 1\n"},
        ExitCase{"RemoteIdOfAnEarlierPeerWithAddresses",
                 "add-peer\nremote-id 5\naddr 127.0.0.1\nend-peer\nadd-peer\nremote-id 5\nend-peer\n", 0, ""},
        ExitCase{"RemoteIdOfALaterPeerWithPorts",
                 "add-peer\nremote-id 5\nend-peer\nadd-peer\nremote-id 5\nport 7001\nend-peer\n", 0, ""},
        ExitCase{"TooManyPeers", many_peers(1024), 1, "Too many peers configured, 1024, maximum is 1023\n"},
        ExitCase{"MostPeers", "peer-thread-pool-size 4\n" + many_peers(1023), 0, ""},
        ExitCase{"PacketLogThatCannotBeMade", "vantrix-pkt-log /nonexistent-dir/pk-%a.log\nadd-peer\nend-peer\n", 2,
                 "Cannot create packet_log: /nonexistent-dir/pk-peerstart.log"}),
    [](const testing::TestParamInfo<ExitCase> &info) { return info.param.name; });

TEST(PeerStart, PacketLogNameHasNoLengthLimitOfItsOwn)
{
    // Four directories of 200 characters each make a path far over the 255 characters that vantrix
    // names are cut to, yet the packet log must be created under its full name.
    TempRoot root;
    std::string dir = "var";
    for (int level = 0; level < 4; level++) {
        dir += "/" + std::string(200, static_cast<char>('a' + level));
        std::filesystem::create_directories(root.file(dir));
    }
    std::string name = root.file(dir) + "/pk-%a.log";
    RunResult result = run_on(root, "vantrix-pkt-log " + name + "\nadd-peer\nend-peer\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(root.exists(dir + "/pk-peerstart.log"));
}

// A thread that cannot be made must end start-up instead of leaving it
// waiting at the barrier for ever. A stack limit larger than the memory
// makes every new thread's stack unmappable.
TEST(PeerStart, PeerThreadThatCannotBeCreatedEndsStartUpWithCodeOne)
{
    if (vntest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer cannot start a process under this stack limit";
    TempRoot root;
    // ulimit -s counts in kilobytes, so this asks for about 4 TB of stack for each thread.
    RunResult result = run_on(root, "add-peer\nend-peer\n", "ulimit -s 4000000000 &&");
    // Where such a stack can still be mapped, the failure cannot be provoked, so the test is
    // skipped rather than failed.
    if (result.exit_code == 0)
        GTEST_SKIP() << "threads with a 4 TB stack could still be made here";
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // The message names the peer's thread and is followed by the system's reason.
    EXPECT_NE(result.err.find("peerstart: Cannot start peer thread <peer-0>: "), std::string::npos) << result.err;
}
