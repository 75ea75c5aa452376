// The packet log's writer: records are copied into one pending buffer in the
// order they are made and written to the log by one thread at a time, with
// no peer lock and no statistics lock held, so that a sender never waits on
// another thread's write to the log file.
//
// Threads and locks: `mutex` guards the pending bytes, the log handle,
// `draining`, `writing` and `looking`; it is taken last, after a peer lock and
// the statistics lock, and nothing else is taken under it. The thread whose
// record found the log idle owns the drain: at its next settle point
// (peer_log_settle, reached with no lock held) it writes what is pending, and
// what others add meanwhile, until nothing is left, one batch at a time.
// Others go on at once, unless the log is more than kMaxPendingBytes behind,
// when they wait at their settle point. While the log is on a regular file,
// a replay holds the writer between two batches (`looking`) while it looks
// at the end of whatever file it reads and cuts it, since that may be this
// log's file under another name, so that it never sees a batch half-written.
// A log on a FIFO, a device or a command is never a file replayed, so a
// write blocked there until its reader reads holds no replay.
//
// A batch goes whole to one file: the drain holds the log's descriptor for
// the whole batch (a cycle meanwhile closes it only after), and the drain is
// the file's only writer while its batch is in flight, so a write that fails
// or stops short is cut back to where its batch began and the file always
// ends on a whole record. The drain's owner alone touches `torn` and the
// loss counts; the lines it leaves for the event log (`reports`, under
// `mutex`) are said at a settle point, with no lock held and no batch in
// flight, since logging runs application code that may send.
#include "peer.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// A slow disk holds senders back here rather than the process's memory growing.
constexpr size_t kMaxPendingBytes = 8u << 20;
constexpr int kLevelError = 3;
constexpr int kStoppedShort = -1; // a write that took nothing and gave no error

struct packet_log_writer_t {
    std::mutex mutex;
    std::condition_variable drained; // pending fell or the drain ended
    std::condition_variable between; // a batch's write or a replay's look ended
    std::string pending;
    size_t pending_records = 0;
    std::vector<std::string> reports; // lines for the event log
    vn_log_t *log = nullptr;
    bool draining = false;
    bool writing = false; // a batch is being written, with the mutex released
    int looking = 0;      // replays holding the next batch back
};

packet_log_writer_t &writer = *new packet_log_writer_t;

// Read without a lock on every send: whether a record needs to be made.
std::atomic<bool> records_kept{false};

// Mirrors `draining` for a check without the lock: while it is false no
// thread owes a drain, so the common settle touches neither the mutex nor
// this thread's flag.
std::atomic<bool> draining_now{false};

thread_local bool owes_drain = false;

// Set with `reports`, so that a settle looks at them without the lock.
std::atomic<bool> reports_waiting{false};

// What the drain knows of the file across batches.
struct file_state_t {
    bool failing = false; // the last batch was lost
    unsigned long long lost_records = 0;
    unsigned long long lost_bytes = 0;
};
file_state_t file_state;

// A lost batch whose cut failed: its torn bytes are still on that file.
struct torn_batch_t {
    bool owed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t cut_to = 0;
};
torn_batch_t torn;

} // namespace

ssize_t (*_vn_peer_packet_log_writev)(vn_log_t *, const struct iovec *, int) = vn_writev;

namespace {

// Writes all of `bytes`, resuming after a short write: 0, or the error of
// the write that failed. `*done` counts the bytes written.
int write_out(vn_log_t *log, const std::string &bytes, size_t *done)
{
    while (*done < bytes.size()) {
        struct iovec part = {const_cast<char *>(bytes.data() + *done), bytes.size() - *done};
        errno = 0;
        ssize_t written = _vn_peer_packet_log_writev(log, &part, 1);
        if (written <= 0)
            return written < 0 && errno != 0 ? errno : kStoppedShort;
        *done += static_cast<size_t>(written);
    }
    return 0;
}

// Takes the `done` bytes of a failed batch off the file again. The drain
// alone writes the file while its batch is in flight, so they are the
// file's last bytes, and a batch that goes whole costs no look at the file.
void cut_back(int fd, size_t done)
{
    struct stat file;
    // Only a regular file can be cut back.
    if (done == 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < static_cast<off_t>(done))
        return;
    off_t start = file.st_size - static_cast<off_t>(done);
    if (ftruncate(fd, start) != 0)
        torn = {true, file.st_dev, file.st_ino, start};
}

// Nothing follows a torn batch: it is cut first. 0, or the cut's error.
int cut_torn_batch(int fd)
{
    if (!torn.owed)
        return 0;
    struct stat file;
    // A cycle has moved the torn file away: the file written now is whole.
    if (fstat(fd, &file) != 0 || file.st_dev != torn.dev || file.st_ino != torn.ino) {
        torn.owed = false;
        return 0;
    }
    if (ftruncate(fd, torn.cut_to) != 0)
        return errno;
    torn.owed = false;
    return 0;
}

// Writes one batch whole to one file, or leaves that file as it was before
// the batch: 0, or the error that lost the batch.
int write_batch(vn_log_t *log, const std::string &batch)
{
    if (log == nullptr)
        return 0;
    int fd = _vn_log_pin(log);
    int error = cut_torn_batch(fd);
    if (error == 0) {
        size_t done = 0;
        error = write_out(log, batch, &done);
        if (error != 0)
            cut_back(fd, done);
    }
    _vn_log_unpin();
    return error;
}

std::string error_text(int error)
{
    return error == kStoppedShort ? "the write stopped short" : strerror(error);
}

// Once when batches begin to be lost and once when one is written again,
// never per batch. Under the writer's mutex.
void note_outcome(vn_log_t *log, int error, size_t records, size_t bytes)
{
    if (error != 0 && file_state.failing) {
        file_state.lost_records += records;
        file_state.lost_bytes += bytes;
        return;
    }
    if (error == 0 && !file_state.failing)
        return;
    std::string line = std::string("Packet log ") + vn_log_getfilename(log) + ": ";
    if (error != 0) {
        file_state = {true, records, bytes};
        line += "writing failed (" + error_text(error) + "); its records are lost until writing succeeds again\n";
    } else {
        file_state.failing = false;
        line += "writing succeeded again; " + std::to_string(file_state.lost_records) + " records (" +
                std::to_string(file_state.lost_bytes) + " bytes) were lost\n";
    }
    writer.reports.push_back(line);
    reports_waiting.store(true, std::memory_order_relaxed);
}

// Said with no lock held: the event log's callback may send on a link.
void say_reports()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        lines.swap(writer.reports);
        reports_waiting.store(false, std::memory_order_relaxed);
    }
    for (const std::string &line : lines)
        vn_log(peer_event_log, kLevelError, "%s", line.c_str());
}

void drain()
{
    std::string batch;
    std::unique_lock<std::mutex> lock(writer.mutex);
    for (;;) {
        writer.between.wait(lock, [] { return writer.looking == 0; });
        if (writer.pending.empty())
            break;
        batch.swap(writer.pending);
        size_t records = std::exchange(writer.pending_records, 0);
        vn_log_t *log = writer.log;
        writer.writing = true;
        writer.drained.notify_all();
        lock.unlock();
        int error = write_batch(log, batch);
        lock.lock();
        if (log != nullptr)
            note_outcome(log, error, records, batch.size());
        batch.clear();
        writer.writing = false;
        writer.between.notify_all();
    }
    writer.draining = false;
    draining_now.store(false, std::memory_order_relaxed);
    writer.drained.notify_all();
}

} // namespace

void peer_log_writer_set(vn_log_t *log)
{
    std::lock_guard<std::mutex> lock(writer.mutex);
    writer.log = log;
    records_kept.store(log != nullptr && !_vn_log_discards(log), std::memory_order_relaxed);
}

bool peer_log_keeps_records(void)
{
    return records_kept.load(std::memory_order_relaxed);
}

void peer_log_append(const void *head, size_t head_len, const void *payload, size_t payload_len)
{
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (writer.log == nullptr)
        return;
    writer.pending.append(static_cast<const char *>(head), head_len);
    if (payload_len != 0)
        writer.pending.append(static_cast<const char *>(payload), payload_len);
    writer.pending_records++;
    if (!writer.draining) {
        writer.draining = true;
        draining_now.store(true, std::memory_order_relaxed);
        owes_drain = true;
    }
}

bool peer_log_drain_owed(void)
{
    if (!draining_now.load(std::memory_order_relaxed) || !owes_drain)
        return false;
    owes_drain = false;
    drain();
    return true;
}

void peer_log_settle(void)
{
    if (draining_now.load(std::memory_order_relaxed) && !peer_log_drain_owed()) {
        std::unique_lock<std::mutex> lock(writer.mutex);
        writer.drained.wait(lock, [] { return !writer.draining || writer.pending.size() <= kMaxPendingBytes; });
    }
    if (reports_waiting.load(std::memory_order_relaxed))
        say_reports();
}

int _vn_peer_packet_log_hold(void)
{
    std::unique_lock<std::mutex> lock(writer.mutex);
    // Only a regular file can be a file replayed, and a write blocked in a
    // FIFO or a command until its reader reads must hold no replay.
    if (!_vn_log_on_file(writer.log))
        return 0;
    // Counted before the wait, so that a drain under steady load cannot start
    // batch after batch while the replay waits for the one in flight.
    writer.looking++;
    writer.between.wait(lock, [] { return !writer.writing; });
    return 1;
}

void _vn_peer_packet_log_release(void)
{
    std::lock_guard<std::mutex> lock(writer.mutex);
    writer.looking--;
    writer.between.notify_all();
}

int _vn_peer_packet_log_holds(void)
{
    std::lock_guard<std::mutex> lock(writer.mutex);
    return writer.looking;
}
