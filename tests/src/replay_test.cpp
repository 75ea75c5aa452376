// Packet-log replay over files written by hand: where records start, which
// records are handed on, the time and field filters, the list replay's
// fall-backs, incomplete tails cut back through the replay's own descriptor,
// and a file the packet log's writer writes cut only between its batches,
// whatever name it is read by.
#include "packet_log_bytes.h"
#include "peer.h"
#include "test_support.h"
#include "vantrix_private.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using vntest::packet_log_header;
using vntest::packet_log_record;
using vntest::update_payload;
using vntest::WireField;

// The held batch write's shared state (its mutex, the stopped and opened flags, wait and open),
// which the tests below use to stop a batch partway and then let it go on.
vntest::HeldBatchWrite &held_write = vntest::held_batch_write;

namespace {

// The fixture sets vn_num_peers to this value, so records for peer 3 or for a negative peer fall
// outside the configured peers.
constexpr int kPeers = 3;
constexpr double kDeadlineSeconds = 20.0;

// One record as the replay handed it to the callback: the peer index, the subject, the time stamp,
// and each field as a number and a value.
struct Replayed {
    int peer;
    std::string subject;
    time_t stamp;
    std::vector<std::pair<int, std::string>> fields;
};

// Filled by the callbacks, which are plain function pointers and so carry no state of their own;
// SetUp clears it.
std::vector<Replayed> replayed;

// Copies the subject and each of the data->count fields into strings as every record is handed on.
void record_replay(int peer, vn_data_t *data, time_t stamp)
{
    Replayed entry{peer, data->subject, stamp, {}};
    for (uint16_t i = 0; i < data->count; i++)
        entry.fields.emplace_back(data->fields[i].fieldnum, data->fields[i].value);
    replayed.push_back(entry);
}

std::vector<std::string> replayed_subjects()
{
    std::vector<std::string> subjects;
    for (const Replayed &entry : replayed)
        subjects.push_back(entry.subject);
    return subjects;
}

// A logged data update for peer at seconds, with the given subject and fields.
std::string update(int peer, uint32_t seconds, const std::string &subject, const std::vector<WireField> &fields = {})
{
    return packet_log_record(VN_DATAUPDATE, peer, seconds, update_payload(subject, fields));
}

// The record with its head's microseconds replaced.
std::string with_micros(std::string record, int32_t micros)
{
    // Bytes 4 to 7 of a record's head hold the microseconds. A negative value goes in as its
    // 32-bit two's complement, so -1 becomes 0xFFFFFFFF, which the tests use to make heads the
    // writer could not have written.
    vntest::Bytes value;
    value.u32(static_cast<uint32_t>(micros));
    return record.replace(4, 4, value.data);
}

// Opens in append mode on every call, so the bytes land after whatever the file holds, even while
// the file is being replayed.
void append(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Overlapping count: each search starts one byte past the last match.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // UTC keeps the replay's time-of-day calculations independent of the machine's zone.
        setenv("TZ", "UTC", 1);
        replayed.clear();
        // A configuration of the test's own, with no files to replay.
        vn_config_set_ctx(vn_config_new_ctx());
        _vn_replay_config_init();
        // No runtime is started; the replay only needs to know how many peers exist.
        vn_num_peers = kPeers;
        event_log = vn_new_level_log("event_log", root.file("var/event.log").c_str(), nullptr);
        // root_text is a member so that the pointer given to init stays valid for the whole test.
        root_text = root.path();
        init.log = event_log;
        init.log_root = root_text.data();
        _vn_replay_init(&init);
    }
    void TearDown() override
    {
        // The writer is detached first; then the logs this fixture opened are freed.
        peer_log_writer_set(nullptr);
        vn_free_log(packet_log);
        vn_free_log(event_log);
        // vn_num_peers is global, so it is reset and later tests start from zero peers.
        vn_num_peers = 0;
    }

    std::string write(const std::string &name, const std::string &bytes) { return root.write(name, bytes); }
    std::string log_text() { return root.read("var/event.log"); }
    // The process's own packet log, as the peer layer opens it.
    std::string open_packet_log(const std::string &name)
    {
        std::string path = root.file(name);
        packet_log = vn_new_headed_log("packet_log", path.c_str(), packet_log_header().c_str());
        return path;
    }

    vntest::TempRoot root;
    std::string root_text;
    vn_init_t init{};
    vn_log_t *event_log = nullptr;
    vn_log_t *packet_log = nullptr;
};

} // namespace

TEST_F(Replay, HeaderFormsDecideWhereRecordsStart)
{
    const std::string records = update(0, 100, "A") + update(1, 200, "B");
    // Padded with y to 80 bytes; its version is read as 9 and refused.
    std::string unterminated = "VNBLog p v9 ";
    unterminated.resize(80, 'y');
    // For each head, the subjects expected and a log line that must appear. A VNBLog head of 80
    // bytes with no version is skipped and the records after it are read; an empty head means
    // records start at the first byte.
    struct Case {
        const char *name;
        std::string head;
        std::vector<std::string> subjects;
        const char *line;
    } cases[] = {
        {"v4", packet_log_header(4), {"A", "B"}, ""},
        {"v5", packet_log_header(5), {}, "Replay: Failed as log is version 5 which is too new\n"},
        {"none", "", {"A", "B"}, ""},
        {"unversioned", "VNBLog" + std::string(74, 'x'), {"A", "B"}, ""},
        {"unterminated", unterminated, {}, "Replay: Failed as log is version 9 which is too new\n"},
    };
    for (const Case &c : cases) {
        replayed.clear();
        std::string path = write(c.name, c.head + records);
        EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0) << c.name;
        EXPECT_EQ(replayed_subjects(), c.subjects) << c.name;
        // An empty line is found in any text, so only the refused cases really check their log
        // line.
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.name;
        // No replay in this test changes the file.
        EXPECT_EQ(vntest::read_file(path), c.head + records) << c.name;
    }
    // All five replays log that they finished, the refused ones included.
    EXPECT_EQ(count_of(log_text(), "Replay Finished\n"), 5u);
}

TEST_F(Replay, ShortFileWithoutHeaderIsReadAsRecords)
{
    std::string record = update(2, 100, "S");
    // Under 80 bytes, so this checks that a file shorter than a header is still read as a record.
    ASSERT_LT(record.size(), 80u);
    std::string path = write("short", record);
    EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0);
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed[0].peer, 2);
    EXPECT_EQ(vntest::read_file(path), record);
}

TEST_F(Replay, IncompleteTailIsCutWhereItsRecordBegan)
{
    const std::string whole = packet_log_header() + update(0, 100, "A") + update(0, 200, "B");
    const std::string payload = update_payload("C", {{1, "value"}});
    const std::string record = packet_log_record(VN_DATAUPDATE, 0, 300, payload);
    // Each tail is cut away, and the log gives bytes present over bytes needed. Until the head's
    // length can be read, only the 28-byte head is needed: 10 bytes give 10/28, and 22 bytes of a
    // head claiming 0x7FFFFFFF still give 22/28. From 27 bytes the length is read, so the whole
    // record is needed. A 0x7FFFFFFF claim after 28 + 3 bytes gives 31/2147483647; a claim one
    // byte over the payload leaves the record one byte short; a sound '>' head with 999999
    // microseconds claiming 1000 needs 1028.
    struct Case {
        const char *name;
        std::string tail;
        std::string line;
    } cases[] = {
        {"half record", record.substr(0, 40), "(incomplete message 40/" + std::to_string(record.size()) + ")"},
        {"half head", record.substr(0, 10), "(incomplete message 10/28)"},
        {"head but its last bytes", record.substr(0, 27),
         "(incomplete message 27/" + std::to_string(record.size()) + ")"},
        {"head cut in its length", packet_log_record(VN_DATAUPDATE, 0, 300, payload, '<', 0x7FFFFFFF).substr(0, 22),
         "(incomplete message 22/28)"},
        {"huge length", packet_log_record(VN_DATAUPDATE, 0, 300, "abc", '<', 0x7FFFFFFF),
         "(incomplete message 31/2147483647)"},
        {"one byte short", packet_log_record(VN_DATAUPDATE, 0, 300, payload, '<', payload.size() + 1),
         "(incomplete message " + std::to_string(record.size()) + "/" + std::to_string(record.size() + 1) + ")"},
        {"sound head at its limits", with_micros(packet_log_record(VN_DATAUPDATE, 0, 300, payload, '>', 1000), 999999),
         "(incomplete message " + std::to_string(record.size()) + "/1028)"},
    };
    for (const Case &c : cases) {
        replayed.clear();
        // whole is a header and two records; each case writes it with a different tail.
        std::string path = write(c.name, whole + c.tail);
        EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0) << c.name;
        EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"A", "B"})) << c.name;
        // The file is cut back to exactly where the incomplete record began.
        EXPECT_EQ(vntest::read_file(path), whole) << c.name;
        EXPECT_NE(log_text().find("Truncating: " + path + " " + c.line), std::string::npos) << c.name;
        // What is left is whole records: a second replay reads the same and cuts nothing.
        replayed.clear();
        EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0) << c.name;
        EXPECT_EQ(replayed.size(), 2u) << c.name;
        // The path still has only the one Truncating line, from the first replay.
        EXPECT_EQ(count_of(log_text(), "Truncating: " + path + " "), 1u) << c.name;
    }
}

TEST_F(Replay, HeadsTheWriterCannotHaveWrittenStopTheFileWithoutCutting)
{
    const std::string before = packet_log_header() + update(0, 100, "A");
    // Each head claims more bytes than the file has: only its soundness keeps it from being cut.
    struct Case {
        const char *name;
        std::string head;
        int length;
    } cases[] = {
        {"negative length", packet_log_record(VN_DATAUPDATE, 0, 150, "junk", '<', -5), -5},
        {"no direction", packet_log_record(VN_DATAUPDATE, 0, 150, "junk", '\0', 1000), 1000},
        {"other direction", packet_log_record(VN_DATAUPDATE, 0, 150, "junk", 'x', 1000), 1000},
        {"a million microseconds", with_micros(packet_log_record(VN_DATAUPDATE, 0, 150, "junk", '<', 1000), 1000000),
         1000},
        {"negative microseconds", with_micros(packet_log_record(VN_DATAUPDATE, 0, 150, "junk", '>', 1000), -1), 1000},
    };
    for (const Case &c : cases) {
        replayed.clear();
        // B follows the bad head, so reaching B would mean the head had been skipped over.
        const std::string bytes = before + c.head + update(0, 200, "B");
        std::string path = write(c.name, bytes);
        EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0) << c.name;
        // Replay stops at the bad head, so only A is handed on.
        EXPECT_EQ(replayed_subjects(), std::vector<std::string>{"A"}) << c.name;
        // The file is left exactly as written.
        EXPECT_EQ(vntest::read_file(path), bytes) << c.name;
        // The offset is where the bad head begins, right after the header and A; the length logged
        // is the one the head claims.
        EXPECT_NE(log_text().find("Replay: corrupt record in " + path + " at offset 119 (length " +
                                  std::to_string(c.length) + "), rest not read\n"),
                  std::string::npos)
            << c.name;
    }
    // None of the five cases cut anything.
    EXPECT_EQ(log_text().find("Truncating"), std::string::npos);
}

TEST_F(Replay, ShortHeadAtTheEndIsTestedAsFarAsItIsThere)
{
    const std::string whole = packet_log_header() + update(0, 100, "A");
    // A torn record whose length reaches into the next whole record leaves
    // 27 bytes of that record after it.
    const std::string next = update(2, 300, "NEXT", {{1, "value after value"}});
    const std::string torn_payload = update_payload("TORN", {});
    // Its length is set to take in all of next except 27 bytes, which are then read as a head one
    // byte short of the 28 a head needs.
    const std::string torn = packet_log_record(VN_DATAUPDATE, 1, 200, torn_payload, '<',
                                               static_cast<int64_t>(torn_payload.size() + next.size() - 27));
    // A head that would be sound except for the field each case spoils; each cut keeps just enough
    // bytes to include that field.
    const std::string head = packet_log_record(VN_DATAUPDATE, 0, 300, "junk", '>', 1000);
    struct Case {
        const char *name;
        std::string tail;
        size_t short_bytes; // of the head at the end
    } cases[] = {
        {"left of the next record", torn + next, 27},
        {"a million microseconds", with_micros(head, 1000000).substr(0, 8), 8},
        {"negative microseconds", with_micros(head, -1).substr(0, 12), 12},
        {"other direction", packet_log_record(VN_DATAUPDATE, 0, 300, "junk", 'x', 1000).substr(0, 13), 13},
    };
    for (const Case &c : cases) {
        replayed.clear();
        const std::string bytes = whole + c.tail;
        std::string path = write(c.name, bytes);
        EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0) << c.name;
        ASSERT_FALSE(replayed.empty()) << c.name;
        EXPECT_EQ(replayed[0].subject, "A") << c.name;
        // Nothing is cut, because the bytes present already fail the checks.
        EXPECT_EQ(vntest::read_file(path), bytes) << c.name;
        // The corrupt record is reported at the start of the short head, which is the file's size
        // less the bytes of the head that are there.
        EXPECT_NE(log_text().find("Replay: corrupt record in " + path + " at offset " +
                                  std::to_string(bytes.size() - c.short_bytes) + " (length "),
                  std::string::npos)
            << c.name;
    }
    EXPECT_EQ(log_text().find("Truncating"), std::string::npos);
}

TEST_F(Replay, TornRecordInTheMiddleStopsTheReplayWithoutCutting)
{
    // As a crash mid-write leaves it, with the next run's records after it.
    std::string whole = packet_log_header();
    std::vector<std::string> subjects;
    // Twenty whole records, then 40 bytes of a torn one, then 22 records from a later run.
    for (int i = 0; i < 20; i++) {
        subjects.push_back("BEFORE." + std::to_string(i));
        whole += update(0, 100 + i, subjects.back(), {{1, "price " + std::to_string(i)}});
    }
    const std::string torn = update(1, 200, "TORN", {{1, "price torn"}});
    std::string after;
    for (int i = 0; i < 22; i++)
        after += update(2, 300 + i, "AFTER." + std::to_string(i), {{1, "price " + std::to_string(i)}});
    const std::string bytes = whole + torn.substr(0, 40) + after;
    std::string path = write("torn", bytes);
    EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0);
    // The torn record's head is whole, so its length takes in the next
    // record's head, and what of that parses is handed on; the next head is
    // read out of the records after it.
    subjects.push_back("TORN");
    EXPECT_EQ(replayed_subjects(), subjects);
    EXPECT_EQ(vntest::read_file(path), bytes);
    // The logged offset is where the torn record would end if it were whole, whole.size() +
    // torn.size(), which falls inside the records after it.
    EXPECT_NE(log_text().find("Replay: corrupt record in " + path + " at offset " +
                              std::to_string(whole.size() + torn.size()) + " "),
              std::string::npos);
    // A torn record in the middle is never cut.
    EXPECT_EQ(log_text().find("Truncating"), std::string::npos);
}

TEST_F(Replay, RecordsLargerThanTheBufferAreReadWhole)
{
    const std::string ten_k(9970, 'p');
    const std::string big(200000, 'q'); // a long field length and more than the read buffer
    std::string path = write("large", packet_log_header() + update(0, 100, "TEN", {{1, ten_k}}) +
                                          update(1, 200, "BIG", {{2, big}, {3, "x"}}) + update(2, 300, "AFTER"));
    EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0);
    // AFTER is read as well, so after a record larger than its buffer the replay resumed on the
    // right boundary.
    ASSERT_EQ(replayed_subjects(), (std::vector<std::string>{"TEN", "BIG", "AFTER"}));
    EXPECT_EQ(replayed[0].fields, (std::vector<std::pair<int, std::string>>{{1, ten_k}}));
    EXPECT_EQ(replayed[1].fields, (std::vector<std::pair<int, std::string>>{{2, big}, {3, "x"}}));
}

TEST_F(Replay, OnlyParsedUpdatesOfConfiguredPeersAreHandedOn)
{
    const std::string payload = update_payload("X", {{1, "v"}});
    std::string bytes = packet_log_header();
    // One record of each type from VN_NODATA to VN_HEARTBEAT, all for peer 0 with the same update
    // payload; none of them is among the subjects expected below.
    for (uint16_t type = VN_NODATA; type <= VN_HEARTBEAT; type++)
        bytes += packet_log_record(type, 0, 100, payload);
    vntest::Bytes narrow; // 16-bit field heads
    // Built with 16-bit heads; the replay must read its one field as number 4 with value n.
    narrow.u16(1).u16(0).u16(222).text("NARROW").u16(1).u16(4).text("n");
    bytes += packet_log_record(VN_DATAUPDATE16, 1, 110, narrow.data);
    // Peer 3 is one past the configured peers and -1 is no peer, so neither record is handed on.
    bytes += update(kPeers, 120, "UNKNOWN PEER") + update(-1, 130, "NO PEER");
    // A two-byte payload that cannot parse as an update.
    bytes += packet_log_record(VN_DATAUPDATE, 0, 140, "xx");
    // A record marked as sent ('>') is handed on like a received one, with its own stamp.
    bytes += packet_log_record(VN_DATAUPDATE, 2, 150, update_payload("SENT", {}), '>');
    std::string path = write("kinds", bytes);
    EXPECT_EQ(vn_replay_from_file(record_replay, path.c_str()), 0);
    ASSERT_EQ(replayed_subjects(), (std::vector<std::string>{"NARROW", "SENT"}));
    EXPECT_EQ(replayed[0].peer, 1);
    EXPECT_EQ(replayed[0].fields, (std::vector<std::pair<int, std::string>>{{4, "n"}}));
    EXPECT_EQ(replayed[1].stamp, 150);
}

TEST_F(Replay, ByTimePassesEverythingFromTheFirstLateRecord)
{
    // LATE's seconds are 0x90000000, above 2^31, and must be read as unsigned to come after the
    // others.
    std::string path = write("times", packet_log_header() + update(0, 100, "T100") + update(0, 300, "T300") +
                                          update(0, 200, "T200") + update(0, 0x90000000u, "LATE"));
    // From 250, the first record at or after that time is T300, and the earlier-stamped T200 after
    // it still passes. 0x80000000 passes only LATE, which a signed read would put before 1970. One
    // second past LATE passes nothing.
    struct Case {
        time_t from;
        std::vector<std::string> subjects;
    } cases[] = {
        {0, {"T100", "T300", "T200", "LATE"}},
        {250, {"T300", "T200", "LATE"}},
        {0x80000000LL, {"LATE"}}, // seconds are unsigned on disk
        {0x90000001LL, {}},
    };
    for (const Case &c : cases) {
        replayed.clear();
        EXPECT_EQ(vn_replay_by_time_from_file(c.from, record_replay, path.c_str()), 0);
        EXPECT_EQ(replayed_subjects(), c.subjects) << c.from;
    }
    replayed.clear();
    vn_replay_by_time_from_file(0x80000000LL, record_replay, path.c_str());
    ASSERT_EQ(replayed.size(), 1u);
    // The stamp handed on is the unsigned value, not a negative time.
    EXPECT_EQ(replayed[0].stamp, static_cast<time_t>(0x90000000LL));
}

TEST_F(Replay, ByFieldPassesFromTheFirstUpdateWhoseFirstSuchFieldMatches)
{
    // A has field 5 twice, y then x, and only the first counts, so A does not pass. B has no field
    // 5. C's first field 5 is x, so replay starts there, and D and E pass without matching.
    std::string path = write("fields", packet_log_header() + update(0, 1, "A", {{5, "y"}, {5, "x"}}) +
                                           update(0, 2, "B", {{6, "x"}}) + update(0, 3, "C", {{7, "a"}, {5, "x"}}) +
                                           update(0, 4, "D", {{5, "other"}}) + update(0, 5, "E"));
    EXPECT_EQ(vn_replay_by_field_from_file(5, "x", record_replay, path.c_str()), 0);
    EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"C", "D", "E"}));
    replayed.clear();
    // No update matches, so nothing is handed on.
    vn_replay_by_field_from_file(5, "none", record_replay, path.c_str());
    EXPECT_TRUE(replayed.empty());
}

TEST_F(Replay, FailuresAreResults)
{
    std::string path = write("one", packet_log_header() + update(0, 1, "A"));
    // Each bad input returns -1: a missing file; a null callback, path, log or value; and a
    // directory, which is also logged as not a regular file.
    EXPECT_EQ(vn_replay_from_file(record_replay, root.file("missing").c_str()), -1);
    EXPECT_EQ(vn_replay_from_file(nullptr, path.c_str()), -1);
    EXPECT_EQ(vn_replay_from_file(record_replay, nullptr), -1);
    EXPECT_EQ(vn_replay_from_log(record_replay, nullptr), -1);
    EXPECT_EQ(vn_replay_by_field_from_file(1, nullptr, record_replay, path.c_str()), -1);
    EXPECT_EQ(vn_replay_from_file(record_replay, root.path().c_str()), -1);
    EXPECT_NE(log_text().find("Replay: " + root.path() + " is not a regular file\n"), std::string::npos);
    // None of the failures handed anything on.
    EXPECT_TRUE(replayed.empty());
}

TEST_F(Replay, ListFindsNamesAsGivenBesideThePacketLogAndUnderTheLogRoot)
{
    // This file lies in pkt/ beside the packet log opened next, and is named below only by its
    // base name.
    write("pkt/beside-the-log.bin", packet_log_header() + update(0, 100, "BESIDE1") + update(0, 200, "BESIDE2"));
    const std::string packet_path = open_packet_log("pkt/packet-app.log");
    ASSERT_NE(packet_log, nullptr);
    // OWN, in the packet log itself, is not replayed, because replay files are configured.
    append(packet_path, update(0, 10, "OWN"));
    write("under-the-root.bin", packet_log_header() + update(1, 50, "ROOT1") + update(1, 60, "ROOT2"));
    // given is a full path, and the file has no header.
    std::string given = write("var/given.bin", update(2, 300, "GIVEN"));
    // The files are listed in this order, and nowhere.bin names no file.
    for (const std::string &name : {given, std::string("beside-the-log.bin"), std::string("nowhere.bin"),
                                    std::string("under-the-root.bin")})
        vn_config_set_option("vantrix-auto-replay-files", name.c_str());
    // The filter holds across the files: once a record passes, later files pass whole.
    EXPECT_EQ(vn_replay_by_time(150, record_replay), -1);
    EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"GIVEN", "BESIDE1", "BESIDE2", "ROOT1", "ROOT2"}));
}

TEST_F(Replay, ListWithoutConfiguredFilesReplaysThePacketLog)
{
    // With neither files nor a packet log, the result is -1 and a line is logged.
    EXPECT_EQ(vn_replay(record_replay), -1);
    EXPECT_NE(log_text().find("Replay: no replay files configured and no packet log, nothing replayed\n"),
              std::string::npos);
    const std::string packet_path = open_packet_log("var/packets.log");
    ASSERT_NE(packet_log, nullptr);
    append(packet_path, update(0, 10, "OWN1") + update(1, 20, "OWN2"));
    // With only a packet log open, vn_replay reads that log.
    EXPECT_EQ(vn_replay(record_replay), 0);
    EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"OWN1", "OWN2"}));
    replayed.clear();
    // No record has field -1, so the field filter passes nothing, and the result is still 0.
    EXPECT_EQ(vn_replay_by_field(-1, "x", record_replay), 0);
    EXPECT_TRUE(replayed.empty());
}

namespace {

// The path the callback below appends to; a global, since the callback takes no context.
std::string growing_path;

// Appends a whole record and half of another after the first record arrives,
// as a writer that is busy while the file is replayed.
void append_on_first(int peer, vn_data_t *data, time_t stamp)
{
    // Only on the first record: one whole record and the first 30 bytes of another are appended.
    if (replayed.empty())
        append(growing_path, update(0, 2, "APPENDED") + update(0, 3, "HALF").substr(0, 30));
    record_replay(peer, data, stamp);
}

// Records made as a sender makes them, written by this thread's settle.
void write_through_writer(const std::string &records)
{
    peer_log_append(records.data(), records.size(), nullptr, 0);
    peer_log_settle();
}

} // namespace

TEST_F(Replay, RecordsAppendedWhileReplayingAreReadAndAHalfOneIsCut)
{
    const std::string first = packet_log_header() + update(0, 1, "FIRST");
    growing_path = write("growing", first);
    EXPECT_EQ(vn_replay_from_file(append_on_first, growing_path.c_str()), 0);
    // The record appended during the replay is read; the half one is not handed on.
    EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"FIRST", "APPENDED"}));
    // The file is cut back to the end of APPENDED.
    EXPECT_EQ(vntest::read_file(growing_path), first + update(0, 2, "APPENDED"));
}

namespace {

// An action run once, on the first record handed on; each test sets it before its replay.
std::function<void()> on_first_record;

void act_on_first(int peer, vn_data_t *data, time_t stamp)
{
    if (replayed.empty())
        on_first_record();
    record_replay(peer, data, stamp);
}

} // namespace

TEST_F(Replay, FileRenamedAwayWhileReplayedIsTheOneCut)
{
    // Two whole records, then 30 bytes of a third, both in a plain file and appended to the
    // process's own packet log.
    const std::string whole = packet_log_header() + update(0, 1, "A") + update(0, 2, "B");
    const std::string half = update(0, 3, "HALF").substr(0, 30);
    const std::string plain = write("var/plain.log", whole + half);
    const std::string own = open_packet_log("var/packets.log");
    ASSERT_NE(packet_log, nullptr);
    append(own, whole.substr(packet_log_header().size()) + half);
    struct Case {
        const char *name;
        std::string path;
        std::string moved;
        std::string fresh; // the new file under the name
        std::function<void()> move;
    } cases[] = {
        {"renamed by hand", plain, root.file("var/plain.old"), "a new file",
         [&] {
             // The replay keeps the renamed file open while a new file takes the old name.
             std::filesystem::rename(plain, root.file("var/plain.old"));
             write("var/plain.log", "a new file");
         }},
        {"own log cycled", own, root.file("var/packets-old.log"), packet_log_header(),
         [&] { ASSERT_EQ(vn_cycle_log(packet_log, "-old.log", -1), 0); }},
    };
    for (const Case &c : cases) {
        replayed.clear();
        on_first_record = c.move;
        EXPECT_EQ(vn_replay_from_file(act_on_first, c.path.c_str()), 0) << c.name;
        EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"A", "B"})) << c.name;
        // The cut lands on the moved file, the one the replay was reading.
        EXPECT_EQ(vntest::read_file(c.moved), whole) << c.name;
        // The file now under the name is left untouched.
        EXPECT_EQ(vntest::read_file(c.path), c.fresh) << c.name;
        EXPECT_NE(log_text().find("Truncating: " + c.path + " (incomplete message 30/"), std::string::npos) << c.name;
    }
}

namespace {

// What the program opened, with the access asked for, while `noting_opens`.
struct Opened {
    std::string path;
    int access;
};
// Atomic because opens can come from any thread; opened itself is guarded by opened_mutex.
std::atomic<bool> noting_opens{false};
std::mutex opened_mutex;
std::vector<Opened> opened;

// Keeps only the access-mode bits of the flags, so entries compare directly with O_RDONLY.
void note_open(const char *path, int flags)
{
    if (!noting_opens || path == nullptr)
        return;
    std::lock_guard<std::mutex> lock(opened_mutex);
    opened.push_back({path, flags & O_ACCMODE});
}

// The replays' opens while `replays` run.
std::vector<Opened> opens_of(const std::function<void()> &replays)
{
    // Opens are recorded only while replays runs.
    opened.clear();
    noting_opens = true;
    replays();
    noting_opens = false;
    std::lock_guard<std::mutex> lock(opened_mutex);
    return opened;
}

// open takes a mode argument only with O_CREAT or O_TMPFILE; O_TMPFILE includes the O_DIRECTORY
// bit, so all of its bits must match.
bool takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

// Interposed on the C library's open and openat for this test program, to
// see which paths a replay opens.
extern "C" int open(const char *path, int flags, ...)
{
    using open_t = int (*)(const char *, int, ...);
    // The C library's own open, looked up once through RTLD_NEXT.
    static open_t real = reinterpret_cast<open_t>(dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    // The mode is read only when it was passed, since reading a variadic argument that was not
    // passed is undefined.
    mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    note_open(path, flags);
    // Opens without a mode pass 0, which the call then ignores.
    return real(path, flags, mode);
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    using openat_t = int (*)(int, const char *, int, ...);
    static openat_t real = reinterpret_cast<openat_t>(dlsym(RTLD_NEXT, "openat"));
    va_list args;
    va_start(args, flags);
    mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    note_open(path, flags);
    return real(dir, path, flags, mode);
}

TEST_F(Replay, CutGoesThroughTheDescriptorReadAndNotThroughProc)
{
    const std::string whole = packet_log_header() + update(0, 1, "A") + update(0, 2, "B");
    const std::string half = update(0, 3, "HALF").substr(0, 30);
    const std::string path = write("var/cut.log", whole + half);
    // The file is renamed after the first record, so reopening it by name would no longer reach
    // it.
    on_first_record = [&] { std::filesystem::rename(path, root.file("var/cut.old")); };
    // A device named by mistake is never opened for writing.
    std::vector<Opened> opens = opens_of([&] {
        EXPECT_EQ(vn_replay_from_file(act_on_first, path.c_str()), 0);
        // /dev/null is not a regular file, so it is refused with -1.
        EXPECT_EQ(vn_replay_from_file(record_replay, "/dev/null"), -1);
    });
    size_t device_opens = 0;
    for (const Opened &seen : opens) {
        // No open goes through /proc, so the cut did not reopen the file by a /proc path.
        EXPECT_NE(seen.path.rfind("/proc/", 0), 0u) << seen.path;
        if (seen.path == "/dev/null") {
            device_opens++;
            EXPECT_EQ(seen.access, O_RDONLY);
        }
    }
    // /dev/null was opened exactly once, and only for reading.
    EXPECT_EQ(device_opens, 1u);
    // The renamed file is cut back to its whole records.
    EXPECT_EQ(vntest::read_file(root.file("var/cut.old")), whole);
    EXPECT_NE(log_text().find("Truncating: " + path + " (incomplete message 30/"), std::string::npos);

    // A file that can be opened only for reading is read, not cut, and the
    // replay says why.
    const std::string kept = write("var/append-only.log", whole + half);
    vntest::AppendOnly file(kept);
    // Append-only needs support from the file system and the right to set it; without them, the
    // rest of the test is skipped.
    if (!file.set(true))
        GTEST_SKIP() << "this file system cannot make a file append-only here";
    replayed.clear();
    EXPECT_EQ(vn_replay_from_file(record_replay, kept.c_str()), 0);
    EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"A", "B"}));
    // The file keeps its torn end.
    EXPECT_EQ(vntest::read_file(kept), whole + half);
    // The log names the file and gives EPERM's text.
    EXPECT_NE(log_text().find("Replay: cannot truncate " + kept + ": " + std::strerror(EPERM) + "\n"),
              std::string::npos);
}

TEST_F(Replay, FileTheWriterWritesIsCutOnlyBetweenItsBatchesWhateverNameItIsReadBy)
{
    const std::string done = update(0, 1, "DONE");
    const std::string batch = update(1, 2, "FIRST OF BATCH") + update(2, 3, "LAST OF BATCH");
    struct Case {
        const char *name;
        const char *log;  // the packet log's name
        const char *read; // the name its file has once moved, and is replayed by
        // Moves the file while a batch is half-written to it; the thread it
        // returns, if any, ends once the batch has.
        std::function<std::thread()> move;
    } cases[] = {
        {"moved aside", "var/moved.log", "var/moved.aside",
         [&] {
             std::filesystem::rename(root.file("var/moved.log"), root.file("var/moved.aside"));
             return std::thread();
         }},
        {"cycled away", "var/cycled.log", "var/cycled.old",
         [&] {
             // The cycle readies the new file, then waits for the batch.
             std::thread cycler([&] { EXPECT_EQ(vn_cycle_log(packet_log, ".old", -1), 0); });
             // Waits until the old name exists and the new file holds just the header: the cycle
             // has readied the new file and is now waiting for the batch.
             EXPECT_TRUE(vntest::poll_until(kDeadlineSeconds, [&] {
                 return root.exists("var/cycled.old") && vntest::read_file(root.file("var/cycled.log")).size() ==
                                                             packet_log_header().size();
             }));
             return cycler;
         }},
    };
    for (const Case &c : cases) {
        replayed.clear();
        // Each case opens its own packet log and frees it at the end.
        open_packet_log(c.log);
        ASSERT_NE(packet_log, nullptr) << c.name;
        peer_log_writer_set(packet_log);
        // DONE goes through whole, before the held write is installed.
        write_through_writer(done);
        {
            // Resets the held write's flags under its mutex before each batch.
            std::lock_guard<std::mutex> lock(held_write.mutex);
            held_write.stopped = false;
            held_write.opened = false;
        }
        // From here on, the writer's writes go through the held write, which stops partway through
        // the batch.
        _vn_peer_packet_log_writev = vntest::held_batch_writev;
        std::thread sender([&] { write_through_writer(batch); });
        // Waits until the batch is half on disk.
        EXPECT_TRUE(held_write.wait(kDeadlineSeconds, [] { return held_write.stopped; })) << c.name;
        std::thread mover = c.move();
        // The replay reaches the half batch at the file's end and waits for it.
        std::atomic<bool> replay_done{false};
        std::thread replay([&] {
            vn_replay_from_file(record_replay, root.file(c.read).c_str());
            replay_done = true;
        });
        // Waits until the writer reports that it holds the log, or the replay has already
        // returned; either way, the batch is let go next.
        EXPECT_TRUE(vntest::poll_until(kDeadlineSeconds,
                                       [&] { return _vn_peer_packet_log_holds() != 0 || replay_done; }))
            << c.name;
        held_write.open();
        sender.join();
        replay.join();
        if (mover.joinable())
            mover.join();
        // The normal write is put back before the next case.
        _vn_peer_packet_log_writev = vn_writev;
        EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"DONE", "FIRST OF BATCH", "LAST OF BATCH"}))
            << c.name;
        // The moved file holds the header, DONE and the whole batch, so nothing was cut.
        EXPECT_EQ(vntest::read_file(root.file(c.read)), packet_log_header() + done + batch) << c.name;
        peer_log_writer_set(nullptr);
        vn_free_log(packet_log);
        packet_log = nullptr;
    }
    EXPECT_EQ(log_text().find("Truncating"), std::string::npos);
}

TEST_F(Replay, OwnPacketLogIsCutOnlyBetweenTheWritersBatches)
{
    const std::string path = open_packet_log("var/packets.log");
    ASSERT_NE(packet_log, nullptr);
    peer_log_writer_set(packet_log);
    const std::string done = update(0, 1, "DONE");
    const std::string batch = update(1, 2, "FIRST OF BATCH") + update(2, 3, "LAST OF BATCH");
    write_through_writer(done);

    // The writer stops with its batch half on disk while a replay reaches
    // the file's end: the replay waits for the batch and reads it whole.
    _vn_peer_packet_log_writev = vntest::held_batch_writev;
    std::thread sender([&] { write_through_writer(batch); });
    EXPECT_TRUE(held_write.wait(kDeadlineSeconds, [] { return held_write.stopped; }));
    std::atomic<bool> replay_done{false};
    std::thread replay([&] {
        vn_replay_from_file(record_replay, path.c_str());
        replay_done = true;
    });
    // Yields until the writer holds the log, the replay returns, or the deadline passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kDeadlineSeconds);
    while (_vn_peer_packet_log_holds() == 0 && !replay_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    held_write.open();
    sender.join();
    replay.join();
    // The normal write is put back.
    _vn_peer_packet_log_writev = vn_writev;
    EXPECT_EQ(replayed_subjects(), (std::vector<std::string>{"DONE", "FIRST OF BATCH", "LAST OF BATCH"}));
    EXPECT_EQ(log_text().find("Truncating"), std::string::npos);
    EXPECT_EQ(vntest::read_file(path), packet_log_header() + done + batch);

    // A half record nobody finishes is cut, and the writer's next record
    // follows whole records.
    vn_write(packet_log, done.data(), 20);
    replayed.clear();
    vn_replay_from_file(record_replay, path.c_str());
    EXPECT_NE(log_text().find("Truncating: " + path + " (incomplete message 20/"), std::string::npos);
    // NEXT goes after the whole records left by the cut.
    write_through_writer(update(2, 4, "NEXT"));
    replayed.clear();
    vn_replay_from_file(record_replay, path.c_str());
    // All four records are read back, with nothing lost around the cut.
    EXPECT_EQ(replayed_subjects(),
              (std::vector<std::string>{"DONE", "FIRST OF BATCH", "LAST OF BATCH", "NEXT"}));
}

namespace {

// A packet log whose reader has stopped reading: `open` makes it, `writing`
// waits until a batch has begun to go into it, and `end` ends the reader,
// which fails the write.
struct StoppedReader {
    const char *name;
    std::function<vn_log_t *()> open;
    std::function<bool()> writing;
    std::function<void()> end;
};

// Far more than a pipe or a socket pair holds, so that its write blocks.
constexpr size_t kBlockingBatchBytes = 4u << 20;

} // namespace

// A FIFO or a command is never the file replayed: a replay of another file
// looks at its torn end and cuts it without waiting for a writer blocked in
// its write there.
TEST_F(Replay, ReplayNeverWaitsForAWriterBlockedInAPacketLogThatIsNoFile)
{
    signal(SIGPIPE, SIG_IGN); // as start-up does: the blocked write fails once its reader has gone
    const std::string header = packet_log_header();
    const std::string fifo = root.file("var/packets.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened by the fifo case's open and closed by its end.
    int fifo_reader = -1;
    // The command reads the header and the batch's first byte, then nothing
    // until the test writes to its gate.
    const std::string got = root.file("var/got");
    const std::string gate = root.file("var/gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // head takes 81 bytes, the count that the writing check waits for: header.size() + 1.
    const std::string command = write("bin/stops-reading", "#!/bin/sh\nhead -c 81 > \"$1\"\nread line < \"$2\"\n");
    ASSERT_EQ(chmod(command.c_str(), 0755), 0);
    const StoppedReader cases[] = {
        {"fifo",
         [&] {
             // The read end is opened first, without blocking, so that the log's open for writing
             // finds a reader.
             fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
             vn_log_t *log = vn_new_headed_log("packet_log", fifo.c_str(), header.c_str());
             std::string begun(header.size(), '\0');
             // The header is drained, so that whatever arrives next is the batch.
             EXPECT_EQ(read(fifo_reader, begun.data(), begun.size()), static_cast<ssize_t>(header.size()));
             return log;
         },
         [&] {
             struct pollfd arrived = {fifo_reader, POLLIN, 0};
             // Ready once the batch's first bytes arrive in the FIFO.
             return poll(&arrived, 1, static_cast<int>(kDeadlineSeconds * 1000)) == 1;
         },
         [&] { close(fifo_reader); }},
        {"command",
         [&] {
             // A name beginning with | makes the log a command fed through a pipe, with the two
             // paths as its arguments.
             const std::string name = "|" + command + " " + got + " " + gate;
             return vn_new_headed_log("packet_log", name.c_str(), header.c_str());
         },
         [&] {
             return vntest::poll_until(kDeadlineSeconds,
                                       [&] { return vntest::read_file(got).size() == header.size() + 1; });
         },
         [&] {
             // A line on the gate lets the script's read return, so the script exits and its pipe
             // closes.
             int fd = open(gate.c_str(), O_WRONLY);
             EXPECT_EQ(::write(fd, "\n", 1), 1);
             close(fd);
         }},
    };
    const std::string whole = header + update(0, 1, "A");
    const std::string half = update(0, 2, "HALF").substr(0, 30);
    for (const StoppedReader &c : cases) {
        replayed.clear();
        packet_log = c.open();
        ASSERT_NE(packet_log, nullptr) << c.name;
        peer_log_writer_set(packet_log);
        // 4 MiB go to a reader that has stopped reading, so the sender blocks in its write.
        std::thread sender([] { write_through_writer(std::string(kBlockingBatchBytes, 'x')); });
        EXPECT_TRUE(c.writing()) << c.name;
        // A different file with a torn end, written while the writer is blocked.
        const std::string path = write("var/other.log", whole + half);
        std::promise<void> replay_returned;
        std::future<void> returned = replay_returned.get_future();
        std::thread replay([&] {
            vn_replay_from_file(record_replay, path.c_str());
            replay_returned.set_value();
        });
        // The replay must return within the deadline; in_time is checked only after end has freed
        // the sender.
        bool in_time = returned.wait_for(std::chrono::duration<double>(kDeadlineSeconds)) == std::future_status::ready;
        // Ended either way, so that both threads can be joined.
        c.end();
        sender.join();
        replay.join();
        EXPECT_TRUE(in_time) << c.name << ": the replay waited for the blocked writer";
        EXPECT_EQ(replayed_subjects(), std::vector<std::string>{"A"}) << c.name;
        EXPECT_EQ(vntest::read_file(path), whole) << c.name;
        peer_log_writer_set(nullptr);
        vn_free_log(packet_log);
        packet_log = nullptr;
    }
    // The other file is cut once per case, twice in all.
    EXPECT_EQ(count_of(log_text(), "Truncating: " + root.file("var/other.log") + " (incomplete message 30/"), 2u);
}

TEST(ReplayAutoStart, MostRecentLocalTimeOfDayThenDaysEarlier)
{
    struct Case {
        const char *zone;
        time_t now;
        int minutes;
        int days;
        time_t start;
    } cases[] = {
        // 2024-03-05 12:00 UTC is 1709640000.
        {"UTC", 1709640000, 600, 0, 1709640000 - 2 * 3600},
        {"UTC", 1709640000, 600, 1, 1709640000 - 2 * 3600 - 86400},
        {"UTC", 1709640000, 600, -1, 1709640000 - 2 * 3600 - 86400},
        {"UTC", 1709640000 - 3 * 3600, 600, 0, 1709640000 - 2 * 3600 - 86400}, // 09:00: yesterday's 10:00
        {"UTC", 1709640000, 720, 0, 1709640000},                                // exactly now
        {"UTC", 1709640000, -90, 5, 1709640000 - 90 * 60},                       // days unused
        // 20:00 UTC is 05:00 the next day in UTC+9: its midnight is 15:00 UTC the same day.
        {"JST-9", 1709640000 + 8 * 3600, 0, 0, 1709640000 + 3 * 3600},
        // 01:00 UTC is 20:00 the day before in UTC-5: that day's 10:00 is 15:00 UTC.
        {"EST5", 1709640000 - 11 * 3600, 600, 0, 1709640000 - 11 * 3600 - 10 * 3600},
    };
    for (const Case &c : cases) {
        // tzset makes the new TZ take effect before the call.
        setenv("TZ", c.zone, 1);
        tzset();
        // From the cases: with minutes of 0 or more, the result is the latest local time of that
        // minute at or before now, moved back by days, where -1 counts like 1; with negative
        // minutes, it is now less that many minutes.
        EXPECT_EQ(_vn_replay_auto_start(c.now, c.minutes, c.days), c.start)
            << c.zone << " " << c.now << " " << c.minutes << " " << c.days;
    }
}

// ---- Replay in a running runtime, over packet logs it writes itself ----

namespace {

constexpr int kLocalId = 11;
constexpr int kRemoteId = 21;

// The subjects (first texts) of the recorded handoffs of the given kind, read under the handoffs'
// lock.
std::vector<std::string> handed_on(const std::string &kind)
{
    std::lock_guard<std::mutex> lock(vntest::handoffs.mutex);
    std::vector<std::string> subjects;
    for (const auto &message : vntest::handoffs.messages)
        if (message.kind == kind)
            subjects.push_back(message.texts.at(0));
    return subjects;
}

// A runtime with one link, to the test's listener on `port`.
std::string one_link(int port)
{
    return "vantrix-id " + std::to_string(kLocalId) + "\nvantrix-name me\nadd-peer\nremote-id " +
           std::to_string(kRemoteId) + "\naddr 127.0.0.1\nport " + std::to_string(port) +
           "\nheartbeat-time 30\nend-peer\n";
}

// Accepts the runtime's link and completes its handshake; an invalid socket
// when either fails.
vntest::WireSocket linked(vntest::WireListener &listener)
{
    // Reads the runtime's PEERINFO first, answers with the remote's own id, then waits for a
    // status handoff.
    vntest::WireSocket remote = listener.accept();
    vntest::WireFrame info;
    if (!remote.read_frame_of(VN_PEERINFO, &info))
        return {};
    remote.send(vntest::frame(VN_PEERINFO, vntest::info_payload(0, 1, kRemoteId, "feed")));
    if (!vntest::handoffs.wait([] { return !vntest::handoffs.statuses.empty(); }))
        return {};
    return remote;
}

} // namespace

TEST(ReplayRuntime, PacketLogWrittenByTheLibraryReplaysWhatItReceivedAndSent)
{
    replayed.clear();
    vntest::record_handoffs();
    vntest::WireListener listener;
    vntest::PeerRuntime runtime(one_link(listener.port()));
    ASSERT_EQ(runtime.start(), 0);
    vntest::WireSocket remote = linked(listener);
    ASSERT_TRUE(remote.valid());

    // Both updates go out in a single write.
    remote.send(vntest::frame(VN_DATAUPDATE, update_payload("IN.A", {{1, "10"}}, 0, 1)) +
                vntest::frame(VN_DATAUPDATE, update_payload("IN.B", {{2, "20"}}, 0, 2)));
    // Both are handed to the application before anything is sent back.
    ASSERT_TRUE(vntest::handoffs.wait([] { return vntest::handoffs.messages.size() >= 2; }));
    vn_data_t *out = vn_init_data("OUT.C", 222, 0);
    vn_add_data(out, 3, "30");
    vn_send_data(out);
    vntest::WireFrame sent;
    // The remote must see OUT.C on the wire before the replay starts.
    ASSERT_TRUE(remote.read_frame_of(VN_DATAUPDATE, &sent));

    // Heartbeats may be written meanwhile: the replay shares the file with the writer.
    time_t before = time(nullptr);
    // The replay runs while the runtime may still be writing heartbeats to the same file.
    EXPECT_EQ(vn_replay_from_file(record_replay, runtime.packet_log_path().c_str()), 0);
    ASSERT_EQ(replayed_subjects(), (std::vector<std::string>{"IN.A", "IN.B", "OUT.C"}));
    EXPECT_EQ(replayed[1].fields, (std::vector<std::pair<int, std::string>>{{2, "20"}}));
    EXPECT_EQ(replayed[2].fields, (std::vector<std::pair<int, std::string>>{{3, "30"}}));
    // Every record is for peer 0 and is stamped within the 600 seconds before the replay.
    for (const Replayed &entry : replayed) {
        EXPECT_EQ(entry.peer, 0);
        EXPECT_LE(entry.stamp, before);
        EXPECT_GT(entry.stamp, before - 600);
    }
    // The replay logs that it finished to the runtime's event log, and it cut nothing.
    EXPECT_TRUE(runtime.wait_log("Replay Finished\n"));
    EXPECT_EQ(runtime.count_log("Truncating"), 0);
}

TEST(ReplayRuntime, AutoReplayHandsRecentUpdatesOfReplayingPeersToThePeerLayerAndCutsTheTail)
{
    vntest::record_handoffs();
    // Auto-replay reaches back 60 minutes, and only the first peer receives auto-replay.
    vntest::PeerRuntime runtime("vantrix-auto-replay -60\n"
                                "add-peer\nremote-id 21\nlocal-flags recvautoreplay\nend-peer\n"
                                "add-peer\nremote-id 22\nend-peer\n");
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // OLD is two hours old and falls before the start; OTHER PEER is for the second peer, which
    // does not receive replay.
    const std::string kept = packet_log_header() + update(0, now - 7200, "OLD") + update(0, now - 600, "NEW0") +
                             update(1, now - 500, "OTHER PEER") + update(0, now - 400, "NEW1");
    // 33 bytes of a fifth record make a torn tail.
    runtime.root().write("var/packets.log", kept + update(0, now - 300, "HALF").substr(0, 33));
    ASSERT_EQ(runtime.start(), 0);
    ASSERT_TRUE(runtime.wait_log("Replay Finished\n"));
    // Only NEW0 and NEW1 are handed to the peer layer as replay.
    EXPECT_EQ(handed_on("replay"), (std::vector<std::string>{"NEW0", "NEW1"}));
    EXPECT_EQ(runtime.count_log("Truncating: " + runtime.packet_log_path() + " (incomplete message 33/"), 1);
    // Only the start of the file is compared, since the running runtime may append to it.
    EXPECT_EQ(vntest::read_file(runtime.packet_log_path()).substr(0, kept.size()), kept);
}

namespace {

// An application's event-log callback that sends an update when the replay
// cuts a file, on whatever thread logs the cut.
void send_on_cut(vn_log_t *, int, const char *fmt, va_list)
{
    // Acts only on the Truncating format, matched on its first word.
    if (std::strncmp(fmt, "Truncating", std::strlen("Truncating")) != 0)
        return;
    vn_data_t *out = vn_init_data("SENT.ON.CUT", 222, 0);
    vn_add_data(out, 1, "1");
    vn_send_data(out);
}

// Whether a thread's work returned. Shared with the thread, which a test
// leaves behind when it never returns.
struct Returned {
    // Shared through a shared_ptr, so a detached thread can still set it after the test has ended.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    void set()
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // True if set within the deadline.
        return changed.wait_for(lock, std::chrono::duration<double>(kDeadlineSeconds), [this] { return done; });
    }
};

} // namespace

TEST(ReplayRuntime, ReplayOfTheOwnLogReturnsWhenTheLogCallbackSendsOnALink)
{
    vntest::record_handoffs();
    vntest::WireListener listener;
    vntest::PeerRuntime runtime(one_link(listener.port()));
    runtime.event_log_callback(send_on_cut);
    ASSERT_EQ(runtime.start(), 0);
    vntest::WireSocket remote = linked(listener);
    ASSERT_TRUE(remote.valid());
    // The handshake's records and the link's first heartbeat are on disk
    // before a torn tail goes after them.
    const std::string path = runtime.packet_log_path();
    std::string header;
    std::vector<vntest::PacketRecord> records;
    // Waits for the three records, then checks that there are no more.
    ASSERT_TRUE(vntest::wait_packet_log(path, &header, &records, [](const auto &got) { return got.size() >= 3; }));
    ASSERT_EQ(records.size(), 3u);
    const std::string kept = vntest::read_file(path);
    // 30 bytes of a record make the torn tail.
    append(path, update(0, 1, "HALF").substr(0, 30));

    auto returned = std::make_shared<Returned>();
    std::thread replay([returned, path] {
        vn_replay_from_file(record_replay, path.c_str());
        returned->set();
    });
    // A replay that never returns is detached rather than joined, so the test fails instead of
    // hanging.
    if (!returned->wait()) {
        replay.detach();
        FAIL() << "the replay never returned";
    }
    replay.join();
    vntest::WireFrame sent;
    // The callback's send reaches the remote.
    ASSERT_TRUE(remote.read_frame_of(VN_DATAUPDATE, &sent));
    EXPECT_EQ(vntest::update_subject(sent.payload), "SENT.ON.CUT");
    // The send came after the cut: its record follows the whole records.
    ASSERT_TRUE(vntest::wait_packet_log(path, &header, &records, [](const auto &got) { return got.size() >= 4; }));
    ASSERT_EQ(records.size(), 4u);
    // The fourth record is the sent update, written after the three kept ones.
    EXPECT_EQ(records[3].direction, '>');
    EXPECT_EQ(vntest::update_subject(records[3].payload), "SENT.ON.CUT");
    // The records that were kept are unchanged at the start of the file.
    EXPECT_EQ(vntest::read_file(path).substr(0, kept.size()), kept);
    EXPECT_EQ(runtime.count_log("Truncating: " + path + " (incomplete message 30/"), 1);
}
