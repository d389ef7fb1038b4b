/*
 * Checks descriptor ownership and complete writes on real pipes. The kernel is asked directly
 * whether a descriptor is still open, and a reader thread drains the large transfer while the main
 * thread writes it.
 */
#include "base/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace vek {
namespace {

bool isOpen(int descriptor) {
    // F_GETFD changes nothing and fails for a number that is not open, which makes it a plain
    // probe.
    return ::fcntl(descriptor, F_GETFD) >= 0;
}

TEST(FileDescriptor, ClosesWhatItOwnsExactlyOnce) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        FileDescriptor read(ends[0]);
        FileDescriptor moved(std::move(read));
        EXPECT_FALSE(read);
        EXPECT_EQ(moved.get(), ends[0]);
        FileDescriptor write(ends[1]);
        EXPECT_EQ(write.release(), ends[1]);
        EXPECT_TRUE(isOpen(ends[1]));  // released: not closed
        write.reset(ends[1]);
        // Closing the old descriptor without comparing it first would close the very one that is
        // being kept.
        write.reset(ends[1]);  // the one held again: kept open
        EXPECT_TRUE(isOpen(ends[1]));
    }
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_FALSE(isOpen(ends[1]));
}

// More than a pipe holds, so the writes come back partial while the reader drains.
TEST(WriteAll, WritesEveryByteThroughPartialWrites) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor read(ends[0]);
    FileDescriptor write(ends[1]);
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>(i * 7);
    }
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(read.get(), buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        }
    });
    EXPECT_TRUE(writeAll(write.get(), sent));
    // The reader stops only at end of file, which comes once the write end is closed; without this
    // the join would wait forever.
    write.reset();
    reader.join();
    EXPECT_EQ(received, sent);
}

TEST(WriteAll, ReportsAFailedWriteWithItsErrno) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor read(ends[0]);
    errno = 0;
    EXPECT_FALSE(writeAll(read.get(), "x"));  // the read end does not take writes
    EXPECT_EQ(errno, EBADF);
    // With no bytes to write the call succeeds even on a descriptor that cannot be written.
    EXPECT_TRUE(writeAll(read.get(), ""));
}

}  // namespace
}  // namespace vek
