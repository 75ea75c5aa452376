// Packet-log files built by hand, independent of the library's writers: the
// 80-byte text header, 28-byte record heads and update payloads, in the
// harness's big-endian Bytes; and update payloads read back.
#ifndef VANTRIX_PACKET_LOG_BYTES_H
#define VANTRIX_PACKET_LOG_BYTES_H

#include "peer_harness.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vntest {

// "VNBLog packet v<version> <app> TZ=<zone>" padded with NULs to 80 bytes.
std::string packet_log_header(int version = 4, const std::string &app = "app", const std::string &zone = "UTC");

struct WireField {
    int num;
    std::string value;
    bool operator==(const WireField &) const = default;
};

// A type-8 update payload (32-bit field heads).
std::string update_payload(const std::string &subject, const std::vector<WireField> &fields, uint16_t flags = 0,
                           uint16_t seq = 1, uint16_t type = 222);

// A record head of the packet log followed by the payload; `length` other
// than -1 replaces the payload length written in the head.
std::string packet_log_record(uint16_t type, int peer, uint32_t seconds, const std::string &payload,
                              char direction = '<', int64_t length = -1);

// An update payload read back (through the library's parser).
struct ReadUpdate {
    std::string subject;
    uint16_t flags = 0;
    uint16_t type = 0;
    std::vector<WireField> fields;
};

// False when the payload is not a type-8 update.
bool read_update(const std::string &payload, ReadUpdate *update);
// The subject of a type-8 update payload, or "" when it does not parse.
std::string update_subject(const std::string &payload);

// The packet log writer's write of a batch, stopped after its first
// `stop_at` bytes until the test opens it; every later write goes through at
// once. Set `_vn_peer_packet_log_writev` to held_batch_writev to use it.
struct HeldBatchWrite {
    std::mutex mutex;
    std::condition_variable changed;
    size_t stop_at = 40;
    bool stopped = false;
    bool opened = false;

    // False when `ready` is still false after `seconds`.
    template <class Ready> bool wait(double seconds, Ready ready)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), ready);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
};

// Polls `done` until it holds; false when it still does not after `seconds`.
bool poll_until(double seconds, const std::function<bool()> &done);

extern HeldBatchWrite held_batch_write;
ssize_t held_batch_writev(vn_log_t *log, const struct iovec *iov, int count);

// Marks a file append-only, where the file system allows it: writes at its
// end go on, but it cannot be cut nor opened for writing elsewhere than at
// its end.
class AppendOnly {
public:
    explicit AppendOnly(const std::string &path);
    ~AppendOnly();
    AppendOnly(const AppendOnly &) = delete;
    AppendOnly &operator=(const AppendOnly &) = delete;
    bool set(bool on);

private:
    int fd_;
};

} // namespace vntest

#endif
