/*
 * Checks a lock file that lets one holder at a time own a path. An acquire that finds the lock
 * taken returns an empty result, while a file that cannot be trusted as a lock raises a
 * NativeFailure, so callers can tell "busy" from "broken". The lock is held as long as the
 * returned object, or the one it was moved into, lives.
 */
#include "shared_helper/shared_helper_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "protocol/native_failure.h"
#include "runtime_test_support.h"

namespace vek {
namespace {

using testing_support::permissionBits;
using testing_support::ScratchDirectory;

TEST(SharedHelperLock, CreatesAPrivateFileAndExcludesASecondHolderUntilReleased) {
    ScratchDirectory scratch;
    std::string path = scratch / "key.lock";
    mode_t previous = ::umask(0);  // the creation mode must not depend on the caller's umask
    auto first = SharedHelperLock::acquire(path);
    ::umask(previous);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(permissionBits(path), 0600u);

    // flock excludes other open files of the same path, also inside one process: the same test the
    // launcher's probe and a second server make.
    EXPECT_FALSE(SharedHelperLock::acquire(path).has_value());

    // Destroying the holder must free the lock, even though the file may still exist for the next
    // acquire to open.
    first.reset();
    EXPECT_TRUE(SharedHelperLock::acquire(path).has_value());
}

TEST(SharedHelperLock, MovedLockKeepsHoldingIt) {
    ScratchDirectory scratch;
    std::string path = scratch / "key.lock";
    auto lock = SharedHelperLock::acquire(path);
    ASSERT_TRUE(lock.has_value());
    SharedHelperLock moved = std::move(*lock);
    // This destroys the moved-from object, whose destructor must leave the lock alone now that
    // moved holds it.
    lock.reset();
    EXPECT_FALSE(SharedHelperLock::acquire(path).has_value());
}

TEST(SharedHelperLock, RefusesAFileWithLooserModeAndLeavesItAlone) {
    ScratchDirectory scratch;
    std::string path = scratch / "key.lock";
    // The mode given to open is reduced by the umask, so fchmod sets 0644 outright afterwards.
    int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(descriptor, 0);
    ::fchmod(descriptor, 0644);
    ::close(descriptor);
    try {
        SharedHelperLock::acquire(path);
        FAIL() << "a 0644 lock file was accepted";
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.code(), "NATIVE_RUNTIME_DIRECTORY");
        EXPECT_EQ(failure.message(), "Helper lock must be a regular 0600 file owned by the current user");
    }
    // The refusal must not repair the mode by tightening the file to 0600.
    EXPECT_EQ(permissionBits(path), 0644u);
}

TEST(SharedHelperLock, RefusesADirectoryAtTheLockPath) {
    ScratchDirectory scratch;
    std::string path = scratch / "key.lock";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // open(O_RDWR) of a directory fails with EISDIR before the type check can run.
    EXPECT_THROW(SharedHelperLock::acquire(path), NativeFailure);
}

TEST(SharedHelperLock, NeverFollowsASymbolicLink) {
    ScratchDirectory scratch;
    std::string target = scratch / "elsewhere";
    std::string path = scratch / "key.lock";
    // The target does not exist, so an open that followed the link with O_CREAT would create it;
    // the last check looks for just that.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    try {
        SharedHelperLock::acquire(path);
        FAIL() << "a symbolic link was followed";
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.code(), "NATIVE_IO");
        EXPECT_EQ(failure.message(), "Opening helper lock failed (errno " + std::to_string(ELOOP) + ")");
    }
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was created";
}

}  // namespace
}  // namespace vek
