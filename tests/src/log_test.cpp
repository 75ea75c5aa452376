// Logs: real files, devices and commands in a temporary root, the exact line
// format under several time zones, levels and their copies, and the ring of
// last lines.
#include "child_process.h"
#include "test_support.h"
#include "vantrix_private.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A stamped line: "YYYY/MM/DD-hh:mm:ss.mmm +hhmm: " and the rest; 'd' marks
// a digit, 's' the offset's sign.
constexpr const char *kStampShape = "dddd/dd/dd-dd:dd:dd.ddd sdddd: ";
// Width of the stamp: the 23 characters of date, time and milliseconds, a blank, a sign and four
// offset digits at positions 24 to 28, then ": ", which makes 31.
constexpr size_t kStampBytes = 31;
// Only "YYYY/MM/DD-hh:mm:ss" is compared with the clock. That is 19 characters, the width
// strftime's "%Y/%m/%d-%T" gives in local_now, so the milliseconds are left out.
constexpr size_t kTimeBytes = 19;

// Checks the first kStampBytes characters of `line` against kStampShape, one by one. A line
// shorter than the stamp fails before any character is read.
bool fits_shape(const std::string &line)
{
    if (line.size() < kStampBytes)
        return false;
    for (size_t i = 0; i < kStampBytes; i++) {
        char want = kStampShape[i];
        char have = line[i];
        // 'd' accepts any decimal digit, 's' accepts '+' or '-', and any other shape character
        // must appear exactly as written.
        bool ok = want == 'd' ? isdigit(static_cast<unsigned char>(have)) != 0
                  : want == 's' ? have == '+' || have == '-'
                                : have == want;
        if (!ok)
            return false;
    }
    return true;
}

// Splits on '\n'. Nothing is added after a final newline, and an unterminated tail is kept: "a\nb"
// gives {"a","b"}, "a\n" gives {"a"} and "" gives nothing.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Each pass takes the text from `start` up to the next newline and then resumes just past it.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The parts of a stamped line: local time to the second, the offset such as "+0530", and whatever
// follows ": ".
struct StampedLine {
    std::string time;
    std::string offset;
    std::string rest;
};

// Records a test failure and returns empty parts when the line has no stamp, so the callers'
// comparisons fail as well instead of reading out of range.
StampedLine parse_stamped(const std::string &line)
{
    if (!fits_shape(line)) {
        ADD_FAILURE() << "not a stamped line: " << line;
        return {};
    }
    // The offset is read at position 24, past the 23 characters of date and time and the blank.
    return {line.substr(0, kTimeBytes), line.substr(24, 5), line.substr(kStampBytes)};
}

// Read from the clock the log reads: time() follows a coarser clock that can
// still show the previous second just after gettimeofday has moved on.
std::string local_now()
{
    struct timeval stamp;
    gettimeofday(&stamp, nullptr);
    time_t now = stamp.tv_sec;
    struct tm local;
    localtime_r(&now, &local);
    char text[64];
    // This gives the same fixed-width, zero-padded form as the log's time, so two values compare
    // correctly as strings.
    strftime(text, sizeof text, "%Y/%m/%d-%T", &local);
    return text;
}

void set_zone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// Copies the log's ring and frees each line and the array with vn_free, so the caller is left
// owning nothing. A count of 0 gives an empty vector.
std::vector<std::string> history_of(vn_log_t *log)
{
    int count = 0;
    // `count` is set by the call; starting it at 0 keeps the loop empty when the call sets
    // nothing.
    char **lines = _vn_log_history_lines(log, &count);
    std::vector<std::string> copy;
    for (int i = 0; i < count; i++) {
        copy.emplace_back(lines[i]);
        vn_free(lines[i]);
    }
    vn_free(lines);
    return copy;
}

// Each test gets its own temporary root with a "var" directory for its log files and a fresh
// record that start() hands to the module.
class LogTest : public ::testing::Test {
protected:
    // Every test starts in UTC so that stamps do not depend on the machine's zone; tests that need
    // another zone set it themselves.
    void SetUp() override { set_zone("UTC0"); }

    // Registers the log options, applies `options` over a log directory in
    // the root, and starts the module as start-up does.
    void start(const std::map<std::string, std::string> &options = {})
    {
        // A new option context for each call, so options set by an earlier test or an earlier
        // start() do not carry over.
        vn_config_set_ctx(vn_config_new_ctx());
        _vn_log_config_init();
        vn_config_set_option("log-dir", root.file("var").c_str());
        for (const auto &[name, value] : options)
            vn_config_set_option(name.c_str(), value.c_str());
        record.application_name = app_name.data();
        _vn_log_init(&record);
    }

    std::string path(const std::string &name) const { return root.file("var/" + name); }
    std::string read(const std::string &name) const { return root.read("var/" + name); }

    vntest::TempRoot root;
    std::string app_name = "logtest";
    vn_init_t record{};
};

TEST_F(LogTest, OffsetFromGmtKeepsItsSignAndMinutes)
{
    struct Case {
        const char *zone; // POSIX TZ: the offset is written west-positive
        const char *offset;
    };
    // POSIX TZ gives the offset west-positive, so "<+0530>-5:30" is five and a half hours east and
    // must be written "+0530". The zero and one-hour cases check the sign and the minutes
    // separately.
    const Case cases[] = {
        {"<-0030>0:30", "-0030"}, {"<+0530>-5:30", "+0530"}, {"<-0530>5:30", "-0530"},
        {"UTC0", "+0000"},        {"<+0100>-1", "+0100"},
    };
    start();
    for (const Case &zone : cases) {
        SCOPED_TRACE(zone.zone);
        set_zone(zone.zone);
        std::string name = std::string("zone") + zone.offset + ".log";
        vn_log_t *log = vn_new_level_log("zone", name.c_str(), nullptr);
        ASSERT_NE(log, nullptr);
        // The line's time is bracketed by readings taken just before and just after the call, so a
        // second that ticks over in between still passes.
        std::string before = local_now();
        vn_log(log, 6, "hello %d\n", 5);
        std::string after = local_now();
        std::vector<std::string> lines = lines_of(read(name));
        ASSERT_EQ(lines.size(), 1u);
        StampedLine line = parse_stamped(lines[0]);
        EXPECT_EQ(line.offset, zone.offset);
        EXPECT_EQ(line.rest, "INFO: hello 5");
        // The date and time are local to the zone.
        EXPECT_LE(before, line.time);
        // These string comparisons work because local_now and the stamp share the same zero-padded
        // layout.
        EXPECT_GE(after, line.time);
        vn_free_log(log);
    }
}

// Needs no start(): the stamp alone is formatted into the buffer, and its length is returned.
TEST_F(LogTest, TimestampIsTheHeadOfTheLine)
{
    set_zone("<-0030>0:30");
    char stamp[64];
    // The returned length must equal strlen of the buffer.
    int length = _vn_log_timestamp(stamp, sizeof stamp);
    std::string text(stamp);
    EXPECT_EQ(length, static_cast<int>(text.size()));
    StampedLine line = parse_stamped(text);
    EXPECT_EQ(line.offset, "-0030");
    // An empty rest means the stamp ends exactly with ": ", as the head of a logged line does.
    EXPECT_EQ(line.rest, "");
}

// Levels and flags: what reaches the file, and with which prefix.
TEST_F(LogTest, LevelNumberAndFlagsDecideTheLine)
{
    struct Case {
        int level;
        const char *line; // empty: nothing written
    };
    // Run at the default level: 6 is written and 7 is not. Flag bits are added to the level
    // numbers, and the expected line shows whether each combination is written and with which
    // prefix.
    const Case cases[] = {
        {0, "CONFIG: m"},        {1, "m"},           {2, "CRIT: m"},
        {3, "ERROR: m"},         {6, "INFO: m"},     {7, ""},
        {9, ""},                 {2 | 0x400, "CRIT: m"}, {7 | 0x80, ""},
        {5 | 0x800, "WARN: m"},  {4 | 0x80, "NOTIFY: m"},
    };
    start();
    for (const Case &one : cases) {
        SCOPED_TRACE(one.level);
        // One file per case, so each case reads back only its own line.
        std::string name = "level" + std::to_string(one.level) + ".log";
        vn_log_t *log = vn_new_level_log("levels", name.c_str(), nullptr);
        ASSERT_NE(log, nullptr);
        vn_log(log, one.level, "m\n");
        std::vector<std::string> lines = lines_of(read(name));
        // An empty expected line means the file must hold no lines at all.
        if (*one.line == '\0') {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(parse_stamped(lines[0]).rest, one.line);
        }
        vn_free_log(log);
    }
}

// Messages seen by record_message, as (level with flags, formatted text), in call order.
std::vector<std::pair<int, std::string>> hooked;

// Formats the message with the log's arguments. Text longer than 255 bytes is cut by vsnprintf.
void record_message(vn_log_t *, int level, const char *fmt, va_list ap)
{
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    hooked.emplace_back(level, text);
}

TEST_F(LogTest, MessageHookSeesEveryMessageWithItsFlagsBeforeTheLevelTest)
{
    start();
    vn_log_t *log = vn_new_level_log("hooked", "hooked.log", nullptr);
    ASSERT_NE(log, nullptr);
    // The setter returns the hook it replaces; the log starts with none.
    EXPECT_EQ(vn_log_set_message_cb(log, record_message), nullptr);
    vn_log(log, 7, "quiet %s\n", "detail");
    vn_log(log, 3 | 0x400, "loud %d\n", 3);
    ASSERT_EQ(hooked.size(), 2u);
    // The hook receives the level 7 message with its newline, although only the level 3 line
    // reaches the file.
    EXPECT_EQ(hooked[0], std::make_pair(7, std::string("quiet detail\n")));
    EXPECT_EQ(hooked[1], std::make_pair(3 | 0x400, std::string("loud 3\n")));
    EXPECT_EQ(lines_of(read("hooked.log")).size(), 1u);
    EXPECT_EQ(vn_log_set_message_cb(log, nullptr), record_message);
}

// Three threads log at `level` while this thread calls `change` with each
// round's number; every logger has logged once before the first change.
void log_while_changing(vn_log_t *log, int level, const std::function<void(int)> &change)
{
    // Three loggers and 5000 changes give the threads plenty of chances to overlap with each
    // change.
    constexpr int kLoggers = 3;
    constexpr int kRounds = 5000;
    std::atomic<bool> done{false};
    // Each logger counts down once after its first message, and this thread is the extra arrival.
    // No change is made before every logger has logged once.
    std::latch started(kLoggers + 1);
    std::vector<std::thread> loggers;
    for (int i = 0; i < kLoggers; i++)
        loggers.emplace_back([&] {
            // The first message is logged before the latch, so each thread has taken the logging
            // path at least once.
            vn_log(log, level, "first\n");
            started.count_down();
            while (!done.load())
                vn_log(log, level, "more\n");
        });
    // Blocks until all three loggers have counted down.
    started.arrive_and_wait();
    for (int round = 0; round < kRounds; round++)
        change(round);
    done = true;
    for (std::thread &logger : loggers)
        logger.join();
}

// Atomic because the hook runs on the logger threads.
std::atomic<int> counted_messages{0};

void count_message(vn_log_t *, int, const char *, va_list)
{
    counted_messages++;
}

TEST_F(LogTest, MessageHookSetAndClearedWhileThreadsLogIsNeverCalledOnceCleared)
{
    start();
    vn_log_t *log = vn_new_level_log("busy", "/dev/null", nullptr);
    ASSERT_NE(log, nullptr);
    // Even rounds set the hook and odd rounds clear it. Round 4999 is the last and is odd, so the
    // hook is left cleared when the loggers stop.
    log_while_changing(log, 9, [log](int round) {
        vn_log_set_message_cb(log, round % 2 == 0 ? count_message : nullptr);
    });
    // Returning nullptr shows the last change left no hook behind.
    EXPECT_EQ(vn_log_set_message_cb(log, count_message), nullptr);
    int before = counted_messages.load();
    // The loggers have been joined, so this call alone can move the count, and by exactly one.
    vn_log(log, 9, "counted\n");
    EXPECT_EQ(counted_messages.load(), before + 1);
}

TEST_F(LogTest, LevelChangedWhileThreadsLogIsReadWhole)
{
    start();
    vn_log_t *log = vn_new_level_log("busy", "/dev/null", nullptr);
    ASSERT_NE(log, nullptr);
    const char *const levels[] = {"CRIT", "FINEST"};
    // The levels alternate from round to round. Round 4999 is odd and sets "FINEST", which is read
    // back as 9 below.
    log_while_changing(log, 7, [log, &levels](int round) { vn_log_set_log_level(log, levels[round % 2]); });
    EXPECT_EQ(vn_log_get_level(log), 9);
}

TEST_F(LogTest, StandardErrorCopyCarriesTheApplicationNameUnlessFileOnly)
{
    start();
    vn_log_t *log = vn_new_level_log("copies", "copies.log", nullptr);
    ASSERT_NE(log, nullptr);
    // Standard error is captured so the copies of the three messages can be compared as one
    // string.
    testing::internal::CaptureStderr();
    vn_log(log, 3 | 0x100, "to both\n");
    // With 0x400 added, the copy to standard error is left out and the line goes only to the file.
    vn_log(log, 3 | 0x100 | 0x400, "file only\n");
    vn_log(log, 7 | 0x100, "below the level\n");
    // The copy carries the application name from the record and no stamp. The level 7 message is
    // below the level, so it reaches neither the file nor standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "logtest: to both\n");
    std::vector<std::string> lines = lines_of(read("copies.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse_stamped(lines[1]).rest, "ERROR: file only");
}

TEST_F(LogTest, LogWithoutLevelsIgnoresVnLogButTakesThePrintfWriters)
{
    start();
    vn_log_t *log = vn_new_log("plain", "plain.log");
    ASSERT_NE(log, nullptr);
    // A log made without levels writes nothing for vn_log.
    vn_log(log, 2, "never\n");
    vn_printf_time(log, "stamped %d\n", 1);
    vn_printf(log, "bare %s\n", "text");
    // Reaches the file as a stamped line with no level prefix.
    vn_syslog(log, LOG_DEBUG, "%s", "syslog copy");
    std::vector<std::string> lines = lines_of(read("plain.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parse_stamped(lines[0]).rest, "stamped 1");
    EXPECT_EQ(lines[1], "bare text");
    EXPECT_EQ(parse_stamped(lines[2]).rest, "syslog copy");
    // A log without levels reports level -1 and refuses to have one set.
    EXPECT_EQ(vn_log_get_level(log), -1);
    EXPECT_EQ(vn_log_set_log_level(log, "DEBUG"), -1);
}

TEST_F(LogTest, OverlongLinesAreCutToTheBufferWithANewline)
{
    start();
    vn_log_t *log = vn_new_level_log("long", "long.log", nullptr);
    ASSERT_NE(log, nullptr);
    std::string huge(40000, 'x');
    vn_log(log, 6, "%s\n", huge.c_str());
    std::string written = read("long.log");
    // A level line is cut to 32767 bytes in total, stamp and prefix included, and ends with a
    // newline added after the last 'x' that fitted.
    ASSERT_EQ(written.size(), 32767u);
    EXPECT_EQ(written.back(), '\n');
    EXPECT_EQ(written[written.size() - 2], 'x');

    vn_log_t *plain = vn_new_log("short", "short.log");
    ASSERT_NE(plain, nullptr);
    vn_printf(plain, "%s", huge.c_str());
    std::string bare = read("short.log");
    // The bare printf writer has a smaller buffer: 4095 bytes, the last of them a newline.
    EXPECT_EQ(bare.size(), 4095u);
    EXPECT_EQ(bare.back(), '\n');

    vn_log_t *sys = vn_new_log("sys", "sys.log");
    ASSERT_NE(sys, nullptr);
    vn_syslog(sys, LOG_DEBUG, "%s", huge.c_str());
    std::string syslogged = read("sys.log");
    // The syslog writer is cut at the same 32767 bytes as level lines.
    EXPECT_EQ(syslogged.size(), 32767u);
    EXPECT_EQ(syslogged.back(), '\n');
}

TEST_F(LogTest, LevelNamesAreExactAndOutOfTableLevelsHaveEmptyTexts)
{
    EXPECT_EQ(vn_debug_level("FINEST"), 9);
    EXPECT_EQ(vn_debug_level("CRIT"), 2);
    // Names match only in upper case: "info" is not INFO.
    EXPECT_EQ(vn_debug_level("info"), -1);
    // 0 prints as "CONFIG: " but has no name that vn_debug_level accepts, so "CONFIG" gives -1.
    EXPECT_EQ(vn_debug_level("CONFIG"), -1);
    EXPECT_EQ(vn_debug_level(""), -1);
    EXPECT_STREQ(vn_debug_string(3), "ERROR: ");
    EXPECT_STREQ(vn_debug_string(0), "CONFIG: ");
    // The 0x80 flag is ignored when the prefix is chosen.
    EXPECT_STREQ(vn_debug_string(3 | 0x80), "ERROR: ");
    EXPECT_STREQ(vn_debug_string(10), "");
    EXPECT_STREQ(vn_debug_string(-1), "");
    EXPECT_STREQ(vn_debug_config_string(7), "DEBUG");
    // Level 1 prints with no prefix in the line table and also has no config name.
    EXPECT_STREQ(vn_debug_config_string(1), "");
    EXPECT_STREQ(vn_debug_config_string(100), "");
}

std::vector<int> level_changes;

void note_level(vn_log_t *, int level)
{
    level_changes.push_back(level);
}

TEST_F(LogTest, LevelLogFollowsLogLevelUntilGivenItsOwn)
{
    // log-level WARN gives the level log level 5, so the INFO (6) line below is hidden.
    start({{"log-level", "WARN"}});
    vn_log_t *log = vn_new_level_log("own", "own.log", note_level);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(vn_log_get_level(log), 5);
    vn_log(log, 6, "hidden\n");
    // A lowercase name is rejected, and the change callback is not called for it.
    EXPECT_EQ(vn_log_set_log_level(log, "debug"), -1);
    EXPECT_EQ(vn_log_set_log_level(log, "DEBUG"), 0);
    // Only the accepted change reaches note_level.
    EXPECT_EQ(level_changes, std::vector<int>{7});
    EXPECT_EQ(vn_log_get_level(log), 7);
    vn_log(log, 7, "shown\n");
    std::vector<std::string> lines = lines_of(read("own.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_stamped(lines[0]).rest, "DEBUG: shown");
}

TEST_F(LogTest, UnknownLogLevelFallsBackToInfo)
{
    start({{"log-level", "LOUD"}});
    vn_log_t *log = vn_new_level_log("fallback", "fallback.log", nullptr);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(vn_log_get_level(log), 6);
}

TEST_F(LogTest, AddLogRecordGivesItsLogAnOwnLevel)
{
    // Done by hand rather than with start(): the command line must be parsed after the options are
    // registered and before the module starts.
    vn_config_set_ctx(vn_config_new_ctx());
    _vn_log_config_init();
    std::string log_dir = "--log-dir=" + root.file("var");
    // Each --add-log ... --end-log pair describes one log by name. The second pair gives a
    // lowercase level name.
    std::vector<std::string> args = {"logtest",     log_dir,          "--add-log", "--name=audit",
                                     "--level=FINER", "--end-log",     "--add-log", "--name=muddled",
                                     "--level=finer", "--end-log"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    vn_config_parse_args(static_cast<int>(argv.size()), argv.data(), nullptr);
    record.application_name = app_name.data();
    _vn_log_init(&record);

    vn_log_t *audit = vn_new_level_log("audit", "audit.log", nullptr);
    vn_log_t *muddled = vn_new_level_log("muddled", "muddled.log", nullptr);
    vn_log_t *other = vn_new_level_log("other", "other.log", nullptr);
    ASSERT_NE(audit, nullptr);
    ASSERT_NE(muddled, nullptr);
    ASSERT_NE(other, nullptr);
    // FINER is 8, taken from the audit record instead of the global level.
    EXPECT_EQ(vn_log_get_level(audit), 8);
    EXPECT_EQ(vn_log_get_level(muddled), 6); // an unknown record level is ignored
    EXPECT_EQ(vn_log_get_level(other), 6);
}

TEST_F(LogTest, HistoryRingKeepsTheLastLinesWithoutNewlines)
{
    struct Case {
        const char *max_history;
        int written;
        int first_kept; // 0: the ring stays empty
    };
    const Case cases[] = {{"10", 25, 16}, {"10", 3, 1}, {"0", 5, 0}, {"-4", 5, 0}};
    start();
    for (const Case &one : cases) {
        SCOPED_TRACE(std::string(one.max_history) + " " + std::to_string(one.written));
        // Each case restarts the module with its own history size, so a log made afterwards gets a
        // ring of that size.
        vn_config_set_option("log-max-history", one.max_history);
        _vn_log_init(&record);
        vn_log_t *log = vn_new_log("ring", "ring.log");
        ASSERT_NE(log, nullptr);
        for (int i = 1; i <= one.written; i++)
            vn_printf(log, "line %d\n", i);
        std::vector<std::string> expected;
        // When first_kept is 0 the loop is skipped, so the expected ring is empty.
        for (int i = one.first_kept; one.first_kept != 0 && i <= one.written; i++)
            expected.push_back("line " + std::to_string(i));
        EXPECT_EQ(history_of(log), expected);
        vn_free_log(log);
    }
}

TEST_F(LogTest, StampedAndLevelLinesEnterTheRingButSyslogLinesDoNot)
{
    start();
    vn_log_t *log = vn_new_level_log("mixed", "mixed.log", nullptr);
    ASSERT_NE(log, nullptr);
    vn_log(log, 4, "notified\n");
    // Written to the file but not kept in the ring.
    vn_syslog(log, LOG_DEBUG, "to syslog");
    vn_printf_time(log, "stamped\n");
    std::vector<std::string> ring = history_of(log);
    // The ring keeps whole stamped lines in the order they were logged.
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(parse_stamped(ring[0]).rest, "NOTIFY: notified");
    EXPECT_EQ(parse_stamped(ring[1]).rest, "stamped");
}

TEST_F(LogTest, FileNamesResolveAgainstTheLogDirectory)
{
    start({{"log-dir", "/var/x"}});
    struct Case {
        const char *format;
        const char *resolved;
    };
    const Case cases[] = {
        {"event.log", "/var/x/event.log"},
        {"|cat -u", "|cat -u"},
        {"/abs/b.log", "/abs/b.log"},
        {"%z.log", "/var/x/.log"},
    };
    for (const Case &one : cases) {
        // The resolved name belongs to the caller and is freed with vn_free. A relative name is
        // joined to log-dir, while a command or an absolute path is kept unchanged. In the last
        // case "%z" adds nothing, which leaves "/var/x/.log".
        char *resolved = vn_log_filename(one.format);
        EXPECT_STREQ(resolved, one.resolved);
        vn_free(resolved);
    }
}

TEST_F(LogTest, NamesAndFileNameAreKept)
{
    start();
    vn_log_t *log = vn_new_log("named", "named.log");
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(vn_log_getname(log), "named");
    // The file name kept is the resolved path in the log directory, not the name that was given.
    EXPECT_EQ(vn_log_getfilename(log), path("named.log"));
    // Looking up a name from a null log returns null.
    EXPECT_EQ(vn_log_getname(nullptr), nullptr);
}

TEST_F(LogTest, LogThatCannotBeOpenedIsNotMade)
{
    start();
    // A file whose directory does not exist cannot be opened, so no log is made.
    EXPECT_EQ(vn_new_level_log("lost", root.file("missing/dir/lost.log").c_str(), nullptr), nullptr);
    EXPECT_EQ(vn_new_log("none", nullptr), nullptr);
    // Logging to or asking about a null log does nothing and reports no level.
    vn_log(nullptr, 2, "nothing\n");
    EXPECT_EQ(vn_log_get_level(nullptr), -1);
}

TEST_F(LogTest, DeviceLogIsWrittenInPlace)
{
    start();
    vn_log_t *log = vn_new_level_log("null", "/dev/null", nullptr);
    ASSERT_NE(log, nullptr);
    vn_log(log, 2, "gone\n");
    // A device log still feeds its ring: the level 2 line is kept there.
    EXPECT_EQ(history_of(log).size(), 1u);
}

// This process's children, read from /proc: a child that ended and was not
// reaped is still there.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        // Only entries named entirely by digits are processes.
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = vntest::read_file(entry.path() / "stat");
        // "pid (command) state ppid ...": the command may hold blanks and parentheses.
        size_t after = stat.rfind(')');
        if (after == std::string::npos)
            continue;
        // The state and the parent pid follow the last ')', whatever the command's name holds.
        std::istringstream rest(stat.substr(after + 1));
        char state = '?';
        pid_t parent = 0;
        // A child that has ended but was not reaped still has an entry with this parent, so it is
        // counted too.
        if (rest >> state >> parent && parent == getpid())
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Whether `pid`, a child of this process, is gone within `seconds`: ended and
// reaped by someone else. A command that ends is reaped at once by the thread
// that waits for it, so the look is repeated at short intervals.
bool reaped_within(pid_t pid, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT looks without reaping, so the check itself never takes the child away from
        // whoever should reap it.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        // With `seconds` at 0 the child is looked at once; if it is still there, false is
        // returned.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The one command a test started.
pid_t only_command()
{
    // Called right after a piped log is made, when the command should be this process's only
    // child.
    std::vector<pid_t> started = children();
    EXPECT_EQ(started.size(), 1u);
    return started.empty() ? -1 : started[0];
}

TEST_F(LogTest, PipedLogFeedsACommandThatSeesTheEndOfItsInput)
{
    start();
    // Push the socket pair above the descriptors the child closes, so that
    // a write end leaked into the command would keep it waiting for ever.
    std::vector<int> spare;
    for (int i = 0; i < 40; i++)
        spare.push_back(open("/dev/null", O_RDONLY));
    std::string out = path("piped.out");
    // The two blanks after "dd" are kept: the file name must come back exactly as it was given.
    std::string command = "|dd  of=" + out + " status=none";
    vn_log_t *log = vn_new_level_log("piped", command.c_str(), nullptr);
    ASSERT_NE(log, nullptr);
    // A piped log's file name is the command text itself, leading '|' included.
    EXPECT_EQ(vn_log_getfilename(log), command);
    pid_t started = only_command();
    vn_log(log, 2, "first\n");
    vn_printf(log, "second\n");
    // Freeing the log closes the command's input. dd then reaches the end of its input, writes its
    // file and ends.
    vn_free_log(log);
    // The file is read only after the command has been reaped, so both lines have been written
    // out.
    ASSERT_TRUE(reaped_within(started, 30)) << "the command was left unreaped, or never saw the end of its input";
    std::vector<std::string> lines = lines_of(vntest::read_file(out));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse_stamped(lines[0]).rest, "CRIT: first");
    EXPECT_EQ(lines[1], "second");
    for (int fd : spare)
        close(fd);
}

TEST_F(LogTest, PipedCommandThatCannotStartIsRefusedAndLeavesNoChild)
{
    start();
    std::string text_file = root.write("var/notes.txt", "not a program\n");
    // Each is refused: a program that does not exist, shell syntax passed as plain words, and an
    // empty command or one made only of blanks.
    const char *const commands[] = {
        "|/nonexistent/command with words",
        "|cat > out.txt", // a shell's syntax: there is no shell to read it
        "|gzip -c | tee out.gz",
        "|",
        "|  ",
    };
    for (const char *command : commands) {
        EXPECT_EQ(vn_new_level_log("nowhere", command, nullptr), nullptr) << command;
        EXPECT_TRUE(children().empty()) << command;
    }
    std::string not_executable = "|" + text_file + " -x";
    // A text file marked with -x as its word is still not a program to run, so the log is refused.
    EXPECT_EQ(vn_new_log("nowhere", not_executable.c_str()), nullptr);
    EXPECT_EQ(vn_new_headed_log("nowhere", "|/nonexistent/command", "header"), nullptr);
    EXPECT_TRUE(children().empty());
    // A refused log is not registered under its name.
    EXPECT_EQ(_vn_log_find("nowhere"), nullptr);
    // Had a shell run "cat > out.txt", the file would exist.
    EXPECT_FALSE(root.exists("var/out.txt"));
}

// A command that ends after its first 100 bytes: it is reaped by the writer
// that finds it gone, and the first line dropped is reported once, in the event
// log or, when the event log is the piped one, on standard error.
TEST_F(LogTest, PipedCommandThatEndsIsReapedAndItsFirstDroppedLineReportedOnce)
{
    start();
    // Start-up ignores SIGPIPE: a write to a command that has gone fails.
    signal(SIGPIPE, SIG_IGN);
    for (bool piped_event_log : {false, true}) {
        SCOPED_TRACE(piped_event_log ? "the event log is piped" : "the event log is a file");
        // In the second pass the piped log is itself the event log, so its report cannot go
        // through the log that failed.
        vn_log_t *piped = vn_new_level_log(piped_event_log ? "event_log" : "head", "|head -c 100", nullptr);
        ASSERT_NE(piped, nullptr);
        record.log = piped_event_log ? piped : vn_new_level_log("event_log", "event.log", nullptr);
        std::vector<pid_t> started = children();
        ASSERT_EQ(started.size(), 1u);
        // The pid descriptor lets the test wait for the command to end without reaping it.
        int pidfd = vntest::open_pidfd(started[0]);
        ASSERT_GE(pidfd, 0);

        // 200 bytes is more than head reads, so the command ends with the line partly unread.
        vn_log(piped, 2, "%s\n", std::string(200, 'x').c_str());
        ASSERT_TRUE(vntest::ends_within(pidfd, 30));
        close(pidfd);
        testing::internal::CaptureStderr();
        // Three writes after the command has gone. Only one report is expected for all of them.
        vn_log(piped, 2, "dropped\n");
        vn_printf(piped, "dropped too\n");
        vn_log(piped, 2, "dropped as well\n");
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(children().empty()) << "the ended command was left unreaped";
        // The report names the log and the command without its '|', followed by the error text.
        std::string report = "Log " + std::string(vn_log_getname(piped)) +
                             ": command \"head -c 100\" has gone (Broken pipe); its lines are dropped";
        if (piped_event_log) {
            EXPECT_EQ(err, "logtest: " + report + "\n");
        } else {
            EXPECT_EQ(err, "");
            std::vector<std::string> lines = lines_of(read("event.log"));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(parse_stamped(lines[0]).rest, "ERROR: " + report);
        }
        // Only the separate event log is freed here; in the piped pass it is the same log, which
        // is freed below.
        if (!piped_event_log)
            vn_free_log(record.log);
        // Cleared so the next pass does not report through a log freed in this one.
        record.log = nullptr;
        vn_free_log(piped);
    }
}

// Freeing the log reaps its command: at once when the command ends at the end
// of its input, and whenever it ends when it does not, without holding the
// caller for longer than the grace it gives.
TEST_F(LogTest, FreedPipedLogReapsItsCommandAndNeverWaitsForOneThatRunsOn)
{
    struct Case {
        const char *command;
        bool runs_on; // it does not end at the end of its input; the test ends it
    };
    const Case cases[] = {{"|wc -c", false}, {"|sleep 600", true}};
    constexpr double kMostFreeSeconds = 10; // well above the grace a command is given
    start();
    for (const Case &c : cases) {
        // The first command ends at the end of its input. The second sleeps regardless and has to
        // be ended by the test.
        vn_log_t *log = vn_new_log("counted", c.command);
        ASSERT_NE(log, nullptr) << c.command;
        pid_t command = only_command();
        vn_printf(log, "counted\n");
        auto began = std::chrono::steady_clock::now();
        vn_free_log(log);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took.count(), kMostFreeSeconds) << c.command;
        if (c.runs_on) {
            // Still running just after the free: the free did not wait for it to end.
            EXPECT_FALSE(reaped_within(command, 0)) << c.command;
            kill(command, SIGTERM);
        }
        // Gone and reaped after the kill, with no call by the test that reaps it.
        ASSERT_TRUE(reaped_within(command, 30)) << c.command << " was left defunct";
    }
}

// A process forked from the one that started the command holds a copy of
// its input but cannot reap it: freeing that copy returns at once, well
// before the second the starting process gives its command, and leaves the
// command to that process.
TEST_F(LogTest, ForkedChildFreesAnInheritedPipedLogAtOnceAndLeavesItsCommandToTheParent)
{
    constexpr double kAtOnceSeconds = 0.5;
    start();
    vn_log_t *log = vn_new_log("counted", "|wc -c");
    ASSERT_NE(log, nullptr);
    pid_t command = only_command();
    // The child inherits the log and the command's input, but the command is not its child, so it
    // cannot reap it.
    pid_t child = vntest::fork_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto began = std::chrono::steady_clock::now();
        vn_free_log(log);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        // The exit status tells the parent whether the free in the child took less than half a
        // second.
        _exit(took.count() < kAtOnceSeconds ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child waited for a command it cannot reap";
    // The parent's own free reaps the command once wc, still reading, ends.
    vn_free_log(log);
    ASSERT_TRUE(reaped_within(command, 30)) << "the parent left its command unreaped";
}

// A program that is a script without a "#!" line runs under the shell, which
// reads the script alone: the name's words reach it as they are.
TEST_F(LogTest, PipedScriptWithoutAnInterpreterLineRunsWithTheNamesWords)
{
    start();
    // The script prints each argument on its own line into the file named by its first argument,
    // then appends its input.
    std::string script = root.write("bin/record-input", "printf '%s\\n' \"$@\" > \"$1\"\ncat >> \"$1\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (root.file("bin") + ":" + old_path).c_str(), 1);
    // Run first by its full path and then by bare name, which is found through the PATH set above.
    for (const std::string &program : {script, std::string("record-input")}) {
        std::string out = path("script.out");
        std::string name = "|" + program + " " + out + " /*";
        vn_log_t *log = vn_new_log("script", name.c_str());
        ASSERT_NE(log, nullptr) << program;
        pid_t command = only_command();
        vn_printf(log, "logged\n");
        vn_free_log(log);
        ASSERT_TRUE(reaped_within(command, 30)) << program;
        // The arguments come first, then the logged line the script read from its input.
        EXPECT_EQ(vntest::read_file(out), out + "\n/*\nlogged\n") << program;
    }
    // Restores PATH so later tests look up programs as before.
    setenv("PATH", old_path.c_str(), 1);
}

// Files the kernel refuses to run that no shell would read as a script
// either, since a NUL byte comes early in them.
TEST_F(LogTest, PipedProgramThatIsNeitherABinaryToRunNorAScriptIsRefused)
{
    constexpr size_t kNulAt = 300;
    // A fixed seed, so every run gets the same bytes.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    // Values 1 to 255, so the file holds no NUL except the one placed below.
    for (char &byte : noise)
        byte = static_cast<char>(1 + random() % 255);
    // The NUL goes in early, within the first kNulAt bytes the file is checked on.
    noise[kNulAt] = '\0';
    // An ELF header for a machine this process does not run (a VAX).
    std::string foreign_elf(64, '\0');
    foreign_elf.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
    foreign_elf[16] = 2;  // an executable
    foreign_elf[18] = 75; // its machine
    foreign_elf[20] = 1;  // its version
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {{"random-bytes", noise}, {"foreign-elf", foreign_elf}};
    start();
    for (const Case &c : cases) {
        std::string program = root.write(std::string("bin/") + c.name, c.bytes);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        std::string name = "|" + program + " word";
        EXPECT_EQ(vn_new_log("program", name.c_str()), nullptr) << c.name;
        EXPECT_TRUE(children().empty()) << c.name;
    }
    EXPECT_EQ(_vn_log_find("program"), nullptr);
}

TEST_F(LogTest, WritesToTheNullDeviceReportTheirWholeLength)
{
    start();
    vn_log_t *log = vn_new_headed_log("packets", "/dev/null", "VNBLog packet v4");
    ASSERT_NE(log, nullptr);
    const unsigned char record_bytes[] = {0x00, 0x01, 0xff};
    // A headed log on a device returns the whole length of what it was asked to write.
    EXPECT_EQ(vn_write(log, record_bytes, sizeof record_bytes), 3);
    struct iovec parts[3] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cde"), 3}, {nullptr, 0}};
    // A zero-length part adds nothing: 2 + 3 + 0 is 5.
    EXPECT_EQ(vn_writev(log, parts, 3), 5);
    vn_free_log(log);
}

TEST_F(LogTest, HeadedLogStartsAnEmptyFileWithItsHeader)
{
    start();
    std::string text = "VNBLog packet v4 logtest TZ=UTC" + std::string(60, '-');
    vn_log_t *log = vn_new_headed_log("packets", "packets.log", text.c_str());
    ASSERT_NE(log, nullptr);
    const unsigned char record_bytes[] = {0x00, 0x01, 0xff, 0x0a};
    EXPECT_EQ(vn_write(log, record_bytes, sizeof record_bytes), 4);
    struct iovec parts[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
    EXPECT_EQ(vn_writev(log, parts, 2), 4);
    vn_printf(log, "text\n");
    // Binary and raw writes add nothing to the ring of a headed log.
    EXPECT_TRUE(history_of(log).empty());
    vn_free_log(log);

    // The header fills 80 bytes. The 91-character text is cut to 78 and followed by two zero
    // bytes, then the records follow in the order they were written.
    std::string expected = text.substr(0, 78) + std::string(2, '\0');
    expected += std::string(reinterpret_cast<const char *>(record_bytes), sizeof record_bytes) + "abcd" + "text\n";
    EXPECT_EQ(read("packets.log"), expected);

    // Reopened on a file that has content: no second header.
    log = vn_new_headed_log("packets", "packets.log", "other header");
    ASSERT_NE(log, nullptr);
    vn_free_log(log);
    // The file already had content, so opening it again adds no header.
    EXPECT_EQ(read("packets.log"), expected);
}

TEST_F(LogTest, ShortHeaderIsPaddedWithZeros)
{
    start();
    vn_log_t *log = vn_new_headed_log("short", "short.bin", "HDR");
    ASSERT_NE(log, nullptr);
    vn_free_log(log);
    // "HDR" and 77 zeros: a header shorter than its field is padded to 80 bytes.
    EXPECT_EQ(read("short.bin"), std::string("HDR") + std::string(77, '\0'));
}

TEST_F(LogTest, CallbacksAreSwappedAndFreedLogsLeaveTheList)
{
    start();
    vn_log_t *log = vn_new_level_log("swap", "swap.log", nullptr);
    ASSERT_NE(log, nullptr);
    // A lambda without captures converts to the plain function pointer the callback takes.
    auto cycled = [](vn_log_t *) {};
    EXPECT_EQ(vn_log_cycled_callback(log, cycled), nullptr);
    // Clearing the callback returns the one that was set.
    EXPECT_EQ(vn_log_cycled_callback(log, nullptr), cycled);
    vn_log_change_level_callback(log, note_level);
    EXPECT_EQ(vn_log_set_log_level(log, "CRIT"), 0);
    // The change callback is called with the new level, 2 for CRIT.
    EXPECT_EQ(level_changes, std::vector<int>{2});
    vn_free_log(log);
    // Freeing a null log does nothing.
    vn_free_log(nullptr);
}

} // namespace
