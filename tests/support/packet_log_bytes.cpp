/*
 * Builds and reads raw bytes for packet-log tests: an 80-byte header, records made of a fixed head
 * followed by a payload, and update payloads in the field layout the runtime parses. read_update
 * runs a payload back through vn_datapkt_parse. held_batch_writev cuts one large write short at
 * stop_at and blocks until the test sets opened. AppendOnly switches a file's append-only flag
 * through ioctl.
 */
#include "packet_log_bytes.h"

#include "vantrix_private.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vntest {

namespace {

constexpr size_t kHeaderBytes = 80;

} // namespace

std::string packet_log_header(int version, const std::string &app, const std::string &zone)
{
    std::string header = "VNBLog packet v" + std::to_string(version) + " " + app + " TZ=" + zone;
    // Shorter text is padded with NUL bytes to 80, and longer text is cut to 80.
    header.resize(kHeaderBytes, '\0');
    return header;
}

std::string update_payload(const std::string &subject, const std::vector<WireField> &fields, uint16_t flags,
                           uint16_t seq, uint16_t type)
{
    Bytes out;
    out.u16(seq).u16(flags).u16(type).text(subject).u16(static_cast<unsigned>(fields.size()));
    for (const WireField &field : fields) {
        // The low 16 bits hold the field number and bit 16 marks a negative one, so -3 gives
        // 0x1FFFD.
        uint32_t head = static_cast<uint32_t>(field.num) & 0xFFFF;
        if (field.num < 0)
            head |= 0x10000;
        out.u32(head);
        // Lengths under 0x8000 take two bytes; longer ones take four with the top bit set, so
        // 40000 bytes is written as 0x80009C40.
        if (field.value.size() < 0x8000)
            out.u16(static_cast<unsigned>(field.value.size()));
        else
            out.u32(static_cast<uint32_t>(field.value.size()) | 0x80000000u);
        out.data += field.value;
    }
    return out.data;
}

std::string packet_log_record(uint16_t type, int peer, uint32_t seconds, const std::string &payload,
                              char direction, int64_t length)
{
    Bytes out;
    out.u32(seconds).u32(0).u32(0x7F000001).u8(static_cast<unsigned char>(direction)).u8(0);
    out.u16(type).u16(7).u16(static_cast<unsigned>(peer) & 0xFFFF);
    // A length of -1 means the payload's real size; any other value is written as given, for
    // records whose stated length differs from their payload.
    out.u32(static_cast<uint32_t>(length == -1 ? static_cast<int64_t>(payload.size()) : length)).u32(0);
    return out.data + payload;
}

bool read_update(const std::string &payload, ReadUpdate *update)
{
    vn_datapkt_t pkt{};
    int parsed = vn_datapkt_parse(&pkt, VN_DATAUPDATE, reinterpret_cast<const unsigned char *>(payload.data()),
                                  payload.size());
    if (parsed == 0) {
        update->subject = pkt.subject != nullptr ? pkt.subject : "";
        update->flags = pkt.flags;
        update->type = pkt.type;
        update->fields.clear();
        for (uint16_t i = 0; i < pkt.count; i++)
            update->fields.push_back({pkt.fields[i].fieldnum, pkt.fields[i].value});
    }
    // The parsed data is freed whether or not parsing succeeded; on failure, update is left
    // untouched.
    vn_free_datapkt_data(&pkt);
    return parsed == 0;
}

std::string update_subject(const std::string &payload)
{
    ReadUpdate update;
    return read_update(payload, &update) ? update.subject : "";
}

bool poll_until(double seconds, const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Yields instead of sleeping, so the check runs again as soon as the thread is scheduled.
        std::this_thread::yield();
    }
    return true;
}

HeldBatchWrite held_batch_write;

ssize_t held_batch_writev(vn_log_t *log, const struct iovec *iov, int count)
{
    std::unique_lock<std::mutex> lock(held_batch_write.mutex);
    // Only a single-buffer write longer than stop_at is held, and only the first one; once stopped
    // is set, every write goes straight through.
    if (held_batch_write.stopped || count != 1 || iov[0].iov_len <= held_batch_write.stop_at)
        return vn_writev(log, iov, count);
    struct iovec part = {iov[0].iov_base, held_batch_write.stop_at};
    ssize_t written = vn_writev(log, &part, 1);
    held_batch_write.stopped = true;
    held_batch_write.changed.notify_all();
    // After the first stop_at bytes are written, the caller blocks until the test sets opened and
    // notifies; the returned count covers only those bytes.
    held_batch_write.changed.wait(lock, [] { return held_batch_write.opened; });
    return written;
}

AppendOnly::AppendOnly(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)) {}

AppendOnly::~AppendOnly()
{
    set(false);
    close(fd_);
}

bool AppendOnly::set(bool on)
{
    int flags = 0;
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    // Only FS_APPEND_FL changes, and the other attribute flags are written back as read; a failed
    // get or set returns false.
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    return ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
}

} // namespace vntest
