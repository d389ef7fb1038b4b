/*
 * Checks how process identity, state, session and executable are read from a /proc tree. The pure
 * parsers are tested on literal text, the table's file reading on a scratch tree with invented
 * processes, and the rest on the real /proc with this process and a forked child. Identity is the
 * start time, computed from the boot time plus the clock ticks in the stat line, which is what
 * tells two users of one pid apart.
 */
#include "platform/linux/proc_process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vek {
namespace {

// Counting from the last ')', the state is the first field and the start ticks are the twentieth,
// here 987654. Splitting the whole line at spaces would shift every field, because this name
// contains two.
TEST(ProcProcessTable, ParsesStateAndStartTicksPastACommandNameWithParentheses) {
    // The command name may hold spaces and ')', so fields are counted from the last ')'.
    auto fields = ProcProcessTable::parseStat(
        "1234 (evil) (name ) x) S 1 1234 1234 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 10\n");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state, 'S');
    EXPECT_EQ(fields->startTicks, 987654u);
}

TEST(ProcProcessTable, RejectsTruncatedOrMalformedStatLines) {
    // In turn: nothing at all, no closing parenthesis, too few fields, start ticks that are not a
    // number, and a state longer than one character. The last line has a valid twentieth field, so
    // the state alone must cause its refusal.
    for (const char* line : {"", "1234 (name", "1234 (name) S 1 2 3",
                             "1234 (name) S 1 2 3 4 5 6 7 8 9 10 11 12 13 "
                             "14 15 16 17 18 x1",
                             "1234 (name) SS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"}) {
        EXPECT_FALSE(ProcProcessTable::parseStat(line)) << line;
    }
}

TEST(ProcProcessTable, FindsBootTimeLine) {
    EXPECT_EQ(ProcProcessTable::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"),
              1700000000u);
    // The key without a value, no such line, and a negative value all give no answer instead of a
    // boot time of zero.
    EXPECT_FALSE(ProcProcessTable::parseBootTime("cpu 1\nbtime\n"));
    EXPECT_FALSE(ProcProcessTable::parseBootTime("cpu 1\n"));
    EXPECT_FALSE(ProcProcessTable::parseBootTime("btime -5\n"));
}

TEST(ProcProcessTable, StartTimeIsBootPlusTicksInSecondsAndMicroseconds) {
    // 12345 ticks at 100 per second are 123 seconds and 45 ticks, and 45 ticks are 450000
    // microseconds, so a boot at 1000 gives 1123 and 450000.
    EXPECT_EQ(ProcProcessTable::startTimeFrom(1000, 12345, 100), (ProcessStartTime{1123, 450000}));
    EXPECT_EQ(ProcProcessTable::startTimeFrom(1000, 7, 1000), (ProcessStartTime{1000, 7000}));
}

class ScratchProc : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name in the path keep test processes that run at the same time out
        // of each other's trees.
        root_ = std::filesystem::temp_directory_path() /
                ("vek-proc-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "42");
        write("stat", "cpu 1\nbtime 1600000000\n");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // Replaces the whole file and closes it before returning, so the table can read the text at
    // once. The directory must exist already, since a failed open goes unnoticed here.
    void write(const std::string& path, const std::string& text) { std::ofstream(root_ / path) << text; }

    std::filesystem::path root_;
};

TEST_F(ScratchProc, IdentityComesFromStatAndBootTimeAndFollowsAReusedPid) {
    ProcProcessTable table(root_.string());
    // The tick rate belongs to the machine, so the ticks are built from it: five seconds' worth on
    // top of 1600000000 gives 1600000005 at any rate.
    long ticks = ::sysconf(_SC_CLK_TCK);
    write("42/stat",
          "42 (app) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " + std::to_string(ticks * 5) + " 0\n");
    auto first = table.startTime(42);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (ProcessStartTime{1600000005, 0}));
    EXPECT_FALSE(table.isTerminated(42));

    // Another process under the same pid starts later: its identity differs.
    write("42/stat",
          "42 (app) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " + std::to_string(ticks * 9) + " 0\n");
    EXPECT_NE(*table.startTime(42), *first);

    // A zombie still has its stat file but counts as terminated. Pid 43 has no directory at all,
    // and gets the same answer.
    write("42/stat", "42 (app) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 1 0\n");
    EXPECT_TRUE(table.isTerminated(42));
    EXPECT_FALSE(table.startTime(43));
    EXPECT_TRUE(table.isTerminated(43));
}

TEST_F(ScratchProc, BootTimeIsReadOnceSoAClockStepDoesNotChangeIdentities) {
    ProcProcessTable table(root_.string());
    write("42/stat", "42 (app) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 0 0\n");
    auto before = table.startTime(42);
    // Reading this value again would move the start time by one second, and the same process would
    // look like a different one.
    write("stat", "btime 1600000001\n");
    EXPECT_EQ(table.startTime(42), before);
}

TEST_F(ScratchProc, SessionMembersAreTheLiveProcessesOfOneSession) {
    ProcProcessTable table(root_.string());
    // The session is the fourth field after the name, and the start ticks are fixed at 1. The
    // space in the name checks again that fields are counted from the parenthesis.
    auto process = [&](int pid, const char* state, int session) {
        std::filesystem::create_directories(root_ / std::to_string(pid));
        write(std::to_string(pid) + "/stat", std::to_string(pid) + " (a b) " + state + " 1 1 " +
                                                 std::to_string(session) +
                                                 " 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 1 0\n");
    };
    process(42, "S", 42);  // the leader
    process(50, "R", 42);  // a child that outlived nobody yet
    process(51, "Z", 42);  // exited: not a member any more
    process(60, "S", 60);  // another session
    // A directory whose name is not a number has to be skipped when the tree is listed.
    std::filesystem::create_directories(root_ / "self");
    EXPECT_EQ(table.sessionID(50), 42);
    // The stat line of 51 still says session 42, but a zombie gets no session and is not listed as
    // a member.
    EXPECT_FALSE(table.sessionID(51));
    EXPECT_FALSE(table.sessionID(99));
    auto members = table.sessionMembers(42);
    // Directory listing order is unspecified, so the members are sorted before comparing.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::int32_t>{42, 50}));
    EXPECT_TRUE(table.sessionMembers(0).empty());
}

TEST(ProcProcessTable, OwnProcessHasAStableIdentityAndItsExecutable) {
    ProcProcessTable table;
    auto first = table.startTime(::getpid());
    ASSERT_TRUE(first);
    EXPECT_EQ(table.startTime(::getpid()), first);
    EXPECT_EQ(table.executablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
    // The kernel keeps only 15 bytes of a command name, so a longer file name can match only if it
    // is taken from the executable link.
    EXPECT_EQ(table.processName(::getpid()),
              std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_FALSE(table.isTerminated(::getpid()));
}

TEST(ProcProcessTable, NonPositivePidsNameNoProcess) {
    ProcProcessTable table;
    // The last value is the smallest 32-bit integer, written as a difference because 2147483648
    // does not fit in an int before the minus sign applies.
    for (std::int32_t pid : {0, -1, -2147483647 - 1}) {
        EXPECT_FALSE(table.startTime(pid));
        EXPECT_FALSE(table.executablePath(pid));
        EXPECT_TRUE(table.isTerminated(pid));
    }
}

TEST(ProcProcessTable, ExitedChildIsTerminatedBeforeAndAfterItIsReaped) {
    ProcProcessTable table;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    // Wait for the child to become a zombie without reaping it.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so the waitpid below can still collect it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(table.isTerminated(child));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(table.isTerminated(child));
    EXPECT_FALSE(table.startTime(child));
}

}  // namespace
}  // namespace vek
