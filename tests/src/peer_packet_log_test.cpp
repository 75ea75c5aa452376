// The packet log's writer: over a real link, records made outside the send
// path, each followed by its settle point, leave the log drained, so that a
// sender on another thread goes on and every record reaches the file; on a
// file of its own, a cycle in the middle of a batch and a write that fails
// half-way leave every file whole, read back by the library's replay.
#include "child_process.h"
#include "packet_log_bytes.h"
#include "peer.h"
#include "peer_harness.h"
#include "test_support.h"
#include "vantrix_private.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vntest;

namespace {

// A sender waits for the log's writer once the log is this far behind.
constexpr size_t kLogBehindBytes = 8u << 20;
constexpr size_t kRecordPayloadBytes = 30000;
constexpr int kRecords = static_cast<int>(kLogBehindBytes / kRecordPayloadBytes) + 16;
constexpr uint16_t kStatusType = 6;

size_t records_of(const std::vector<PacketRecord> &records, const std::string &payload)
{
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const PacketRecord &record) {
        return record.direction == '>' && record.type == kStatusType && record.payload == payload;
    }));
}

// One peer, remote id 21, that connects to `listener`.
std::string link_conf(const WireListener &listener, const std::string &extra = "")
{
    return "vantrix-id 11\nvantrix-name me\n" + extra + "add-peer\nremote-id 21\naddr 127.0.0.1\nport " +
           std::to_string(listener.port()) + "\nheartbeat-time 30\nend-peer\n";
}

// Starts the runtime and completes the handshake from the far end.
void bring_up(PeerRuntime &runtime, WireListener &listener, WireSocket *remote)
{
    record_handoffs();
    ASSERT_EQ(runtime.start(), 0);
    *remote = listener.accept();
    ASSERT_TRUE(remote->valid());
    WireFrame info;
    ASSERT_TRUE(remote->read_frame(&info));
    remote->send(frame(5, info_payload(0, 1, 21, "feed")));
    ASSERT_TRUE(handoffs.wait([] { return !handoffs.statuses.empty(); }));
}

TEST(PeerPacketLog, RecordsSettledByTheirMakerLeaveNoDrainOwedToTheNextSender)
{
    WireListener listener;
    PeerRuntime runtime(link_conf(listener));
    WireSocket remote;
    ASSERT_NO_FATAL_FAILURE(bring_up(runtime, listener, &remote));

    // More than the log may fall behind, made on this thread as the request
    // sender makes its records: under the peer's lock, settled after it.
    std::string made(kRecordPayloadBytes, 'r');
    vn_msg_t made_msg = message_of(kStatusType, made);
    peer_t &peer = peer_array[0];
    for (int i = 0; i < kRecords; i++) {
        peer_log_turn turn;
        peer_mutex_guard hold(peer.peer_lock);
        _vn_peer_log_msg(&peer, &made_msg);
    }

    std::string sent = "sent after the records";
    vn_msg_t sent_msg = message_of(kStatusType, sent);
    auto send = std::async(std::launch::async, [&] { _vn_peer_send(0, &sent_msg, 0); });
    bool returned = send.wait_for(std::chrono::duration<double>(kWireDeadline)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the sender waited for a drain that this thread owed";
    if (!returned)
        peer_log_settle(); // lets the stuck sender go, so that the test ends
    send.get();
    WireFrame got;
    ASSERT_TRUE(remote.read_frame_of(kStatusType, &got));
    EXPECT_EQ(got.payload, sent);

    std::string header;
    std::vector<PacketRecord> records;
    EXPECT_TRUE(wait_packet_log(runtime.packet_log_path(), &header, &records, [&](const std::vector<PacketRecord> &in) {
        return records_of(in, sent) == 1;
    }));
    EXPECT_EQ(records_of(records, made), static_cast<size_t>(kRecords));
    EXPECT_EQ(records_of(records, sent), 1u);
}

} // namespace

namespace {

constexpr int kReplayPeers = 3;
constexpr double kBoundSeconds = 20.0; // a loop or a wait still going then has missed its event
constexpr size_t kStopAt = 40;         // bytes of a batch that reach the file before its write stops

std::string update(int peer, uint32_t seconds, const std::string &subject)
{
    return packet_log_record(VN_DATAUPDATE, peer, seconds, update_payload(subject, {}));
}

std::vector<std::string> replayed;

void record_replay(int, vn_data_t *data, time_t)
{
    replayed.push_back(data->subject);
}

// Made as senders make them, one record per call, then written at this
// thread's settle point.
void make_records(const std::vector<std::string> &records)
{
    for (const std::string &record : records)
        peer_log_append(record.data(), record.size(), nullptr, 0);
    peer_log_settle();
}

off_t size_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

bool wait_for(const std::function<bool()> &done)
{
    return poll_until(kBoundSeconds, done);
}

vntest::HeldBatchWrite &gate = vntest::held_batch_write;

// A full disk: the first write of a batch takes kStopAt bytes, every write
// after it fails, until `full` is cleared.
std::atomic<bool> full{false};
std::atomic<bool> took_part{false};

ssize_t full_disk_writev(vn_log_t *log, const struct iovec *iov, int count)
{
    if (!full)
        return vn_writev(log, iov, count);
    if (!took_part.exchange(true) && count == 1 && iov[0].iov_len > kStopAt) {
        struct iovec part = {iov[0].iov_base, kStopAt};
        return vn_writev(log, &part, 1);
    }
    errno = ENOSPC;
    return -1;
}

int give_up(int, int, void *)
{
    ADD_FAILURE() << "the loop never saw what it waited for";
    vn_stop();
    return 0;
}

int cycle_and_stop(int, int, void *log)
{
    EXPECT_EQ(vn_cycle_log(static_cast<vn_log_t *>(log), ".old", 0), 0);
    vn_stop();
    return 0;
}

// The packet log on a file of its own, written by the writer, with the
// init thread's loop, the event log and replay as start-up makes them.
class PacketLogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        replayed.clear();
        vn_config_set_ctx(vn_config_new_ctx());
        _vn_log_config_init();
        _vn_replay_config_init();
        vn_config_set_option("log-dir", root.file("var").c_str());
        vn_config_set_option("log-cycle-period", "0");
        record.application_name = app_name.data();
        _vn_event_init(&record);
        ASSERT_EQ(_vn_event_thread_init(&record, 0, 0), 1);
        _vn_log_init(&record);
        event_log = vn_new_level_log("event_log", "event.log", nullptr);
        record.log = event_log;
        peer_event_log = event_log;
        vn_num_peers = kReplayPeers;
        _vn_replay_init(&record);
        packet_log = vn_new_headed_log("packet_log", "packets.log", packet_log_header().c_str());
        ASSERT_NE(packet_log, nullptr);
        peer_log_writer_set(packet_log);
    }
    void TearDown() override
    {
        _vn_peer_packet_log_writev = vn_writev;
        peer_log_writer_set(nullptr);
        peer_event_log = nullptr;
        vn_free_log(packet_log);
        vn_free_log(event_log);
        vn_num_peers = 0;
    }

    std::string var(const std::string &name) const { return root.file("var/" + name); }
    std::vector<std::string> replay(const std::string &name)
    {
        replayed.clear();
        EXPECT_EQ(vn_replay_from_file(record_replay, var(name).c_str()), 0) << name;
        return replayed;
    }
    int count_in_event_log(const std::string &text) const
    {
        std::string log = root.read("var/event.log");
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            count++;
        return count;
    }

    // A batch stops half-written while the packet log is cycled, on the
    // init thread's loop or on a thread without one: the batch goes whole
    // to the file it began in and the new file begins with its header.
    void cycle_during_batch(bool on_loop)
    {
        const std::string before = update(0, 1, "BEFORE");
        const std::string batch = update(1, 2, "FIRST OF BATCH") + update(2, 3, "LAST OF BATCH");
        const std::string after = update(0, 4, "AFTER");
        make_records({before});
        _vn_peer_packet_log_writev = vntest::held_batch_writev;
        std::thread sender([&] { make_records({batch}); });
        ASSERT_TRUE(gate.wait(kBoundSeconds, [] { return gate.stopped; }));
        // The gate opens once the cycle has readied the new file: the cycle
        // then either waits for the batch or is done.
        std::thread opener([&] {
            EXPECT_TRUE(wait_for([&] {
                return size_of(var("packets.old")) > 0 && size_of(var("packets.log")) == 80;
            }));
            gate.open();
        });
        if (on_loop) {
            vn_add_timed_event(0, 0, cycle_and_stop, 0, packet_log);
            vn_timed_event_t *bound = vn_add_timed_event(0, kBoundSeconds, give_up, 0, nullptr);
            vn_loop();
            vn_del_timed_event(bound);
        } else {
            std::thread cycler([&] { EXPECT_EQ(vn_cycle_log(packet_log, ".old", 0), 0); });
            cycler.join();
        }
        opener.join();
        sender.join();
        make_records({after});

        EXPECT_EQ(root.read("var/packets.old"), packet_log_header() + before + batch);
        EXPECT_EQ(root.read("var/packets.log"), packet_log_header() + after);
        EXPECT_EQ(replay("packets.old"), (std::vector<std::string>{"BEFORE", "FIRST OF BATCH", "LAST OF BATCH"}));
        EXPECT_EQ(replay("packets.log"), (std::vector<std::string>{"AFTER"}));
        EXPECT_EQ(count_in_event_log("Truncating"), 0);
    }

    vntest::TempRoot root;
    std::string app_name = "app";
    vn_init_t record{};
    vn_log_t *event_log = nullptr;
    vn_log_t *packet_log = nullptr;
};

TEST_F(PacketLogFile, CycleOnTheInitThreadsTimerDuringABatchLeavesEveryFileWhole)
{
    cycle_during_batch(true);
}

TEST_F(PacketLogFile, CycleOnAThreadWithoutALoopDuringABatchLeavesEveryFileWhole)
{
    cycle_during_batch(false);
}

// The event log's callback makes a record of its own when the loss is
// logged: logging happens with no lock of the writer held.
void record_on_recovery(vn_log_t *, int, const char *fmt, va_list)
{
    if (std::string(fmt) == "%s" && !full)
        make_records({update(0, 9, "FROM CALLBACK")});
}

TEST_F(PacketLogFile, FailedWriteIsCutBackAndTheLossIsLoggedOnceWhenWritingResumes)
{
    const std::string done = update(0, 1, "DONE");
    const std::string lost = update(1, 2, "LOST");
    const std::string later = update(2, 3, "LATER");
    make_records({done});
    vn_log_set_message_cb(event_log, record_on_recovery);
    _vn_peer_packet_log_writev = full_disk_writev;
    full = true;
    // Half a batch reaches the file before the disk is full: it is cut.
    make_records({lost, lost});
    EXPECT_EQ(root.read("var/packets.log"), packet_log_header() + done);
    make_records({lost});
    EXPECT_EQ(root.read("var/packets.log"), packet_log_header() + done);
    EXPECT_EQ(count_in_event_log("ERROR: Packet log " + var("packets.log") +
                                 ": writing failed (No space left on device); its records are lost until writing "
                                 "succeeds again\n"),
              1);

    full = false;
    make_records({later});
    EXPECT_EQ(count_in_event_log("writing failed"), 1);
    EXPECT_EQ(count_in_event_log("ERROR: Packet log " + var("packets.log") + ": writing succeeded again; 3 records (" +
                                 std::to_string(3 * lost.size()) + " bytes) were lost\n"),
              1);
    EXPECT_EQ(replay("packets.log"), (std::vector<std::string>{"DONE", "LATER", "FROM CALLBACK"}));
    EXPECT_EQ(count_in_event_log("Truncating"), 0);
}

// In a child, since the limit and the signal's disposition are the process's:
// a batch reaches the file-size limit half-way, then the limit is lifted.
[[noreturn]] void write_past_a_file_size_limit(off_t limit_bytes, const std::string &lost, const std::string &later)
{
    _vn_exit_signals_install();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(limit_bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
    make_records({lost});
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_FSIZE, &limit);
    make_records({later});
    _exit(0);
}

TEST_F(PacketLogFile, FileSizeLimitLosesTheBatchAndNotTheProcess)
{
    std::vector<std::string> done;
    std::vector<std::string> subjects;
    for (int i = 0; i < 100; i++) {
        subjects.push_back("DONE." + std::to_string(i));
        done.push_back(update(0, static_cast<uint32_t>(i), subjects.back()));
    }
    make_records(done);
    const std::string kept = root.read("var/packets.log");
    const std::string lost = update(1, 200, "LOST." + std::string(100, 'x'));
    const std::string later = update(2, 300, "LATER");
    // The event log's lines stay far below the limit.
    ASSERT_GT(kept.size(), 4096u);
    ASSERT_GT(lost.size(), kStopAt);
    pid_t child = fork_child();
    ASSERT_GE(child, 0);
    if (child == 0)
        write_past_a_file_size_limit(static_cast<off_t>(kept.size() + kStopAt), lost, later);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the process " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited");

    EXPECT_EQ(root.read("var/packets.log"), kept + later);
    EXPECT_EQ(count_in_event_log("ERROR: Packet log " + var("packets.log") + ": writing failed (" +
                                 std::strerror(EFBIG) + "); its records are lost until writing succeeds again\n"),
              1);
    EXPECT_EQ(count_in_event_log("ERROR: Packet log " + var("packets.log") + ": writing succeeded again; 1 records (" +
                                 std::to_string(lost.size()) + " bytes) were lost\n"),
              1);
    subjects.push_back("LATER");
    EXPECT_EQ(replay("packets.log"), subjects);
    EXPECT_EQ(count_in_event_log("Truncating"), 0);
}

TEST_F(PacketLogFile, TornBatchThatCannotBeCutIsCutBeforeAnythingFollowsIt)
{
    const std::string done = update(0, 1, "DONE");
    const std::string lost = update(1, 2, "LOST");
    const std::string later = update(2, 3, "LATER");
    make_records({done});
    vntest::AppendOnly file(var("packets.log"));
    if (!file.set(true))
        GTEST_SKIP() << "this file system cannot make a file append-only here";
    _vn_peer_packet_log_writev = full_disk_writev;
    full = true;
    make_records({lost});
    const std::string torn = packet_log_header() + done + lost.substr(0, kStopAt);
    EXPECT_EQ(root.read("var/packets.log"), torn);

    // Room again, but the torn bytes are still there: the batch is dropped.
    full = false;
    make_records({lost});
    EXPECT_EQ(root.read("var/packets.log"), torn);
    ASSERT_TRUE(file.set(false));
    make_records({later});
    EXPECT_EQ(root.read("var/packets.log"), packet_log_header() + done + later);
    EXPECT_EQ(count_in_event_log("writing failed (No space left on device)"), 1);
    EXPECT_EQ(count_in_event_log("writing succeeded again; 2 records (" + std::to_string(2 * lost.size()) +
                                 " bytes) were lost\n"),
              1);
}

constexpr int kSenders = 4;
constexpr int kUpdatesPerSender = 25000;
constexpr int kUpdates = kSenders * kUpdatesPerSender;

struct init_thread_cycle_t {
    const char *suffix;
    std::promise<void> done;
};

int cycle_all_logs(int, int, void *data)
{
    auto *cycle = static_cast<init_thread_cycle_t *>(data);
    vn_cycle_all_logs(cycle->suffix, 0);
    cycle->done.set_value();
    return 0;
}

// Runs on the init thread: arms a timer there that cycles every log.
int arm_cycle_timer(int, void *data)
{
    vn_add_timed_event(0, 0, cycle_all_logs, 0, data);
    return 0;
}

TEST(PeerPacketLog, CyclesUnderLoadLeaveEveryFileWholeWithEveryUpdateOnce)
{
    WireListener listener;
    PeerRuntime runtime(link_conf(listener, "log-cycle-period 0\n"));
    WireSocket remote;
    ASSERT_NO_FATAL_FAILURE(bring_up(runtime, listener, &remote));
    // The far end takes everything in, so that the link never backs up.
    std::thread far_end([fd = remote.fd()] {
        char buffer[65536];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });

    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; sender++)
        senders.emplace_back([sender, &sent] {
            for (int i = 0; i < kUpdatesPerSender; i++) {
                char subject[32];
                std::snprintf(subject, sizeof subject, "S%d.%d", sender, i);
                vn_data_t *data = vn_init_data(subject, 222, 0);
                vn_add_data(data, 1, "v");
                vn_send_data_to_peer(0, data);
                sent++;
            }
        });
    // Three cycles while they send: two on this thread, which runs no loop,
    // and one on a timer of the init thread.
    auto sent_at_least = [&](int count) { return wait_for([&] { return sent >= count; }); };
    EXPECT_TRUE(sent_at_least(kUpdates / 4));
    vn_cycle_all_logs(".c1", 0);
    EXPECT_TRUE(sent_at_least(kUpdates / 2));
    init_thread_cycle_t on_init{".c2", {}};
    std::future<void> cycled = on_init.done.get_future();
    tarvelutil_signalany_exec(default_peer.thread->signalany, 0, arm_cycle_timer, &on_init, 1);
    EXPECT_EQ(cycled.wait_for(std::chrono::duration<double>(kBoundSeconds)), std::future_status::ready);
    EXPECT_TRUE(sent_at_least(3 * kUpdates / 4));
    vn_cycle_all_logs(".c3", 0);
    for (std::thread &sender : senders)
        sender.join();
    shutdown(remote.fd(), SHUT_RDWR);
    far_end.join();

    replayed.clear();
    for (const char *name : {"packets.c1", "packets.c2", "packets.c3", "packets.log"}) {
        std::string path = runtime.root().file(std::string("var/") + name);
        EXPECT_EQ(runtime.root().read(std::string("var/") + name).substr(0, 15), "VNBLog packet v") << name;
        EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0) << name;
    }
    std::sort(replayed.begin(), replayed.end());
    EXPECT_EQ(std::adjacent_find(replayed.begin(), replayed.end()), replayed.end()) << "an update was read twice";
    EXPECT_EQ(replayed.size(), static_cast<size_t>(kUpdates));
    EXPECT_EQ(runtime.count_log("Truncating"), 0);
}

} // namespace
