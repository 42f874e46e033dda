/*
 * Checks the date, time and process id that head a log line, first as bare text in a buffer and
 * then in front of real messages captured from stderr. The fixture pins the time zone to UTC, so
 * that the expected strings can be literals, and puts the old zone back after each of its tests.
 * The log line tests run without it and compare only the year and the process id. One more test
 * replays the C library's random sequence to check the fraction drawn from it.
 */
#include "os/log_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/random.h"
#include "test_clock_speedup.h"

namespace {

// Twenty times faster, so that the retry pauses of the file operations stay
// short.
KELVORN_TEST_CLOCK_SPEEDUP(20);

class LogPrefix : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one mean different things, so whether it was set is kept apart
        // from its value.
        had_tz_ = tz != nullptr;
        // Copied, because the pointer from getenv may go stale once setenv changes the variable.
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

// timegm reads the fields as UTC whatever TZ says, so a test may switch zones and still name the
// same instant. March 2014 is stored as year 114, month 2.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

TEST_F(LogPrefix, FormatsLocalDateTimeAndProcessId) {
    struct Case {
        time_t when;
        int pid;
        const char* expected;
    } cases[] = {
        {utc(2014, 3, 2, 9, 5, 7), 4242, "2014-03-02 09:05:07 (4242):"},
        {utc(1999, 12, 31, 23, 59, 59), 1, "1999-12-31 23:59:59 (1):"},
        {utc(2026, 1, 1, 0, 0, 0), 4194304, "2026-01-01 00:00:00 (4194304):"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(buffer, format_log_prefix(buffer, sizeof buffer, c.when, c.pid));
        EXPECT_STREQ(c.expected, buffer);
    }
    // POSIX offsets are added to local time to reach UTC, hence the minus sign: 09:05 UTC reads
    // 11:05.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    tzset();
    char buffer[256];
    format_log_prefix(buffer, sizeof buffer, utc(2014, 3, 2, 9, 5, 7), 4242);
    EXPECT_STREQ("2014-03-02 11:05:07 (4242):", buffer);
}

TEST_F(LogPrefix, IsCutToTheBufferSize) {
    time_t when = utc(2014, 3, 2, 9, 5, 7);
    // The full text has 27 characters, so 28 is the first size that holds it with its terminator;
    // 27 loses the colon and 1 leaves only the terminator.
    const size_t sizes[] = {1, 2, 11, 20, 27, 28};
    const std::string full = "2014-03-02 09:05:07 (4242):";
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        char buffer[40];
        memset(buffer, 'z', sizeof buffer);
        format_log_prefix(buffer, size, when, 4242);
        EXPECT_EQ(full.substr(0, size - 1), std::string(buffer));
        EXPECT_EQ('z', buffer[size]);  // nothing written past the size
    }
    char untouched[4] = "abc";
    format_log_prefix(untouched, 0, when, 4242);
    EXPECT_STREQ("abc", untouched);
}

TEST_F(LogPrefix, CurrentTimeAndOwnProcess) {
    char buffer[256];
    time_t before = time(nullptr);
    log_prefix(buffer, sizeof buffer);
    // The second may turn during the call, so a match with either end will do.
    time_t after = time(nullptr);
    std::string text = buffer;
    char first[256], last[256];
    format_log_prefix(first, sizeof first, before, getpid());
    format_log_prefix(last, sizeof last, after, getpid());
    EXPECT_TRUE(text == first || text == last) << text;
}

TEST(RandomFraction, IsTheSharedSequenceScaledToOne) {
    srand(12345);
    int raw[100];
    for (int& r : raw) r = rand();
    // The same seed again rewinds the sequence, so each fraction meets the raw draw it came from.
    srand(12345);
    for (int r : raw) {
        double f = random_fraction();
        EXPECT_EQ(r / 2147483647.0, f);
        EXPECT_GE(f, 0.0);
        EXPECT_LE(f, 1.0);
    }
}

}  // namespace

namespace {

// The prefix of the current second and this process, as log_line writes it.
bool starts_with_prefix(const std::string& line) {
    char prefix[256];
    log_prefix(prefix, sizeof prefix);
    std::string pid_part = " (" + std::to_string(getpid()) + "): ";
    size_t at = line.find(pid_part);
    // The prefix ends in a colon and pid_part in a space after it, hence the + 1. With process id
    // 4242 that is 27 - 9 + 1 = 19, just behind the seconds.
    return at == strlen(prefix) - pid_part.size() + 1 && line.compare(0, 4, prefix, 4) == 0;
}

TEST(LogLine, WritesOnePrefixedLineAndLongTextWhole) {
    std::string long_text(2000, 'x');
    ::testing::internal::CaptureStderr();
    log_line("Detected: VirtualBox %s", "7.0.18r162988");
    log_line("%s", long_text.c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    size_t first_end = out.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    std::string first = out.substr(0, first_end);
    EXPECT_TRUE(starts_with_prefix(first)) << first;
    EXPECT_NE(first.find("): Detected: VirtualBox 7.0.18r162988"), std::string::npos) << first;
    std::string second = out.substr(first_end + 1);
    EXPECT_TRUE(starts_with_prefix(second)) << second;
    EXPECT_EQ(second.substr(second.size() - long_text.size() - 1), long_text + "\n");
}

TEST(LogLine, TwoLinesCarryThePrefixEach) {
    ::testing::internal::CaptureStderr();
    log_two_lines("Invalid configuration detected.", "NOTE: %d", 7);
    std::string out = ::testing::internal::GetCapturedStderr();
    size_t first_end = out.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    std::string first = out.substr(0, first_end);
    std::string second = out.substr(first_end + 1);
    EXPECT_TRUE(starts_with_prefix(first) && starts_with_prefix(second)) << out;
    EXPECT_NE(first.find("): Invalid configuration detected."), std::string::npos);
    // The 3 skips the bracket, the colon and the space.
    EXPECT_EQ(second.substr(second.find("): ") + 3), "NOTE: 7\n");
}

}  // namespace
