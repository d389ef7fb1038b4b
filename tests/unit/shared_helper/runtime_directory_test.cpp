/*
 * Exercises RuntimeDirectory on the real file system: creating and checking the directory, naming
 * its files, and reading the ready record by which a running helper is found. The directory must
 * be prepared before sockets or records are put in it. existingReady() then waits until the record
 * and the socket beside it both pass its checks, or until the constructor's third argument, in
 * seconds, runs out. The last test applies the ownership rule to the lock and the socket as well.
 * The umask belongs to the whole process, so tests that change it put it back.
 */
#include "shared_helper/runtime_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "protocol/native_failure.h"
#include "runtime_test_support.h"
#include "shared_helper/desktop_identity.h"
#include "shared_helper/runtime_key.h"
#include "shared_helper/shared_helper_lock.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

using testing_support::permissionBits;
using testing_support::ScratchDirectory;

const std::string key(64, 'a');
const std::string directoryMessage =
    "Shared helper directory must be a real 0700 directory owned by the current user";

// The same code and message are expected whatever is wrong with the directory. FAIL() returns from
// this function only, so the calling test carries on afterwards.
void expectDirectoryRefused(const RuntimeDirectory& runtime) {
    try {
        runtime.prepare();
        FAIL() << "directory accepted";
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.code(), "NATIVE_RUNTIME_DIRECTORY");
        EXPECT_EQ(failure.message(), directoryMessage);
    }
}

void writeFile(const std::string& path, const std::string& text) {
    // Opening truncates, so a new record replaces the old one entirely. The temporary stream is
    // closed at the end of the statement, so the text is in the file when this returns.
    std::ofstream(path, std::ios::binary) << text;
}

// A bound Unix socket file at `path` with the given mode, as a helper leaves one.
int bindSocket(const std::string& path, mode_t mode) {
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated. Linux has
    // 108 bytes here, and the key with ".sock" already takes 69, so the directory path must be
    // short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind fails if the path exists, so an old socket file must be removed first. The umask
    // affects the mode of the new file, hence the chmod that follows.
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), mode);
    // The caller closes the descriptor. Closing does not remove the socket file.
    return descriptor;
}

TEST(RuntimeDirectory, CreatesTheDirectoryWithModeExactly0700WhateverTheUmask) {
    ScratchDirectory scratch;
    RuntimeDirectory runtime(scratch / "run", key, 1.0);
    // With a umask of 0 nothing is masked out, so the mode found afterwards is the one prepare()
    // itself asked for.
    mode_t previous = ::umask(0);
    runtime.prepare();
    ::umask(previous);
    EXPECT_EQ(permissionBits(runtime.directory()), 0700u);
    runtime.prepare();  // an existing good directory is accepted as it is
}

TEST(RuntimeDirectory, RefusesWhatAnotherUserCouldHavePreparedAndRepairsNothing) {
    struct Case {
        const char* name;
        void (*make)(const std::string& scratch, const std::string& path);
        unsigned modeAfter;  // the permission bits that must still be there afterwards (lstat)
    };
    // The mode must be exactly 0700, so the stricter 0500 is refused too. chmod follows mkdir
    // because the umask would otherwise have a say in the bits.
    const Case cases[] = {
        {"mode 0755",
         [](const std::string&, const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0755);
         },
         0755},
        {"mode 0500",
         [](const std::string&, const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0500);
         },
         0500},
        {"symbolic link to a good directory",
         [](const std::string& scratch, const std::string& path) {
             // The target alone would pass, so a check that followed the link would accept it. The
             // 0777 expected below is what Linux reports for the link itself.
             std::string target = scratch + "/real";
             ::mkdir(target.c_str(), 0700);
             ::symlink(target.c_str(), path.c_str());
         },
         0777},
        {"regular file",
         [](const std::string&, const std::string& path) {
             // Mode 0700 is right here, which leaves the file type as the only reason to refuse.
             writeFile(path, "");
             ::chmod(path.c_str(), 0700);
         },
         0700},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ScratchDirectory scratch;
        std::string path = scratch / "run";
        item.make(scratch.path(), path);
        RuntimeDirectory runtime(path, key, 1.0);
        expectDirectoryRefused(runtime);
        // A refusal must leave the entry as found; a prepare() that corrected the mode would be
        // caught here.
        EXPECT_EQ(permissionBits(path), item.modeAfter);
    }
}

TEST(RuntimeDirectory, MkdirFailureOtherThanExistingIsReportedWithErrno) {
    ScratchDirectory scratch;
    // The parent does not exist and prepare() does not create it, so mkdir fails with ENOENT.
    RuntimeDirectory runtime(scratch / "missing/run", key, 1.0);
    try {
        runtime.prepare();
        FAIL();
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.message(),
                  "Creating runtime directory failed (errno " + std::to_string(ENOENT) + ")");
    }
}

TEST(RuntimeDirectory, PathsAreNamedAfterTheKey) {
    // Nothing has to exist at this path, as the names are only put together from strings.
    RuntimeDirectory runtime("/run/x", key, 1.0);
    EXPECT_EQ(runtime.socketPath(), "/run/x/" + key + ".sock");
    EXPECT_EQ(runtime.readyPath(), "/run/x/" + key + ".ready");
    EXPECT_EQ(runtime.versionLockPath(), "/run/x/" + key + ".lock");
    // The runtime key plays no part in this lock name. Helpers with different keys but the same
    // executable path and desktop therefore share one lock.
    std::string executable = runtime_key::ownExecutablePath("Resolving helper executable");
    EXPECT_EQ(runtime.executableLockPath(),
              "/run/x/path-" +
                  runtime_key::sha256Hex(executable + "\n" + DesktopIdentity::fromEnvironment().text()) +
                  ".lock");
    EXPECT_EQ(RuntimeDirectory::defaultDirectory(), "/tmp/qor-vek-" + std::to_string(::getuid()));
}

TEST(RuntimeDirectory, ReadyRecordCarriesKeyPidAndInstance) {
    RuntimeDirectory runtime("/run/x", key, 1.0);
    // Comparing decoded values leaves the order of the members open.
    JSONValue record = runtime.ready(42, "0F0E0D0C-0B0A-0908-0706-050403020100");
    EXPECT_EQ(record, decodeJSON(R"({"type":"ready","protocol":1,"runtimeKey":")" + key +
                                 R"(","pid":42,"instanceId":"0F0E0D0C-0B0A-0908-0706-050403020100"})"));
}

// Gives each test a prepared directory of its own and closes the socket the test left in the
// member.
class ExistingReady : public ::testing::Test {
protected:
    void SetUp() override { runtime.prepare(); }
    void TearDown() override {
        if (socket >= 0) {
            ::close(socket);
        }
    }
    // The pid is passed as text so that cases can write numbers no process could have, such as
    // 1.5.
    std::string record(const std::string& pid) const {
        return R"({"type":"ready","protocol":1,"runtimeKey":")" + key + R"(","pid":)" + pid +
               R"(,"instanceId":"X"})";
    }

    // Members are initialised in declaration order, and runtime takes its path from scratch, so
    // scratch has to stay first.
    ScratchDirectory scratch;
    // The short deadline of 50 ms keeps the refusal cases quick, since each one waits it out.
    RuntimeDirectory runtime{scratch / "run", key, 0.05};
    // -1 means no socket is open, and TearDown then has nothing to close.
    int socket = -1;
};

TEST_F(ExistingReady, ReturnsTheRecordOfALiveHelperWithOneLineFeed) {
    socket = bindSocket(runtime.socketPath(), 0600);
    // The test's own pid stands in for a helper that is certainly alive.
    std::string text = record(std::to_string(::getpid()));
    writeFile(runtime.readyPath(), text);
    EXPECT_EQ(runtime.existingReady(), text + "\n");
    // The second round shows that an existing line feed is not doubled.
    writeFile(runtime.readyPath(), text + "\n");
    EXPECT_EQ(runtime.existingReady(), text + "\n");
}

TEST_F(ExistingReady, IgnoresRecordsThatCannotBeTrustedUntilTheDeadline) {
    // A process that has certainly ended: a reaped child.
    pid_t child = ::fork();
    // _exit ends the child without running the test's clean-up. The parent then reaps it, because
    // an unreaped child would keep its pid as a zombie.
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);

    struct Case {
        const char* name;
        std::string text;
        mode_t socketMode;  // 0: no socket at all
    };
    // A live pid in the other cases means that the exited process cannot be what gets them
    // refused.
    const std::string live = std::to_string(::getpid());
    // Careless conversion would turn some of these into a real process: 1.5 cut to an integer
    // gives 1, and 4294967297, which is 2^32 + 1, also gives 1 in 32 bits. Pid 0 names the
    // caller's own process group in calls such as kill.
    const Case cases[] = {
        {"process has exited", record(std::to_string(child)), 0600},
        {"no socket", record(live), 0},
        {"socket of mode 0666", record(live), 0666},
        {"another key",
         R"({"type":"ready","runtimeKey":")" + std::string(64, 'b') + R"(","pid":)" + live + "}", 0600},
        {"not ready", R"({"type":"error","runtimeKey":")" + key + R"(","pid":)" + live + "}", 0600},
        {"fractional pid", record("1.5"), 0600},
        {"pid zero", record("0"), 0600},
        {"pid beyond 32 bits", record("4294967297"), 0600},
        {"not JSON", "ready", 0600},
        {"not an object", "[1]", 0600},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ::unlink(runtime.socketPath().c_str());
        // The old socket file has just been unlinked so that bind can use the path again.
        // Resetting to -1 keeps TearDown from closing the same descriptor twice.
        if (socket >= 0) {
            ::close(socket);
            socket = -1;
        }
        if (item.socketMode != 0) {
            socket = bindSocket(runtime.socketPath(), item.socketMode);
        }
        writeFile(runtime.readyPath(), item.text);
        auto started = std::chrono::steady_clock::now();
        try {
            runtime.existingReady();
            FAIL() << "record accepted";
        } catch (const NativeFailure& failure) {
            EXPECT_EQ(failure.code(), "NATIVE_STARTUP_TIMEOUT");
            EXPECT_EQ(failure.message(), "Existing shared helper did not become ready");
        }
        // A bad record does not fail at once: the whole 50 ms must pass, since a good record could
        // still replace it.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    }
}

TEST_F(ExistingReady, WaitsForARecordThatAppearsLater) {
    // The fixture's 50 ms would run out before the child writes at 100 ms, so this object has the
    // same directory but a longer deadline.
    RuntimeDirectory patient(runtime.directory(), key, 5.0);
    socket = bindSocket(runtime.socketPath(), 0600);
    // Built before the fork so that it names the parent. The child's own pid would be useless, as
    // the child exits right after writing.
    std::string text = record(std::to_string(::getpid()));
    pid_t writer = ::fork();
    // Only the child enters here. _exit keeps it from going on into the parent's part of the test
    // and its clean-up.
    if (writer == 0) {
        ::usleep(100 * 1000);
        patient.publishReady(text);
        ::_exit(0);
    }
    EXPECT_EQ(patient.existingReady(), text + "\n");
    ::waitpid(writer, nullptr, 0);
}

TEST_F(ExistingReady, PublishedRecordIsPrivateWhateverTheUmask) {
    // As nothing is masked out, the 0600 found below has to come from publishReady() itself.
    mode_t previous = ::umask(0);
    runtime.publishReady("{}");
    ::umask(previous);
    EXPECT_EQ(permissionBits(runtime.readyPath()), 0600u);
    std::ifstream file(runtime.readyPath());
    std::string text;
    // getline drops a line feed, so the test does not settle whether one is written.
    std::getline(file, text);
    EXPECT_EQ(text, "{}");
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

// Everything of the runtime directory that another user could have put there, with the right type and
// mode: only the owner tells it apart. Needs root to hand a file to another user (65534, "nobody").
TEST(RuntimeDirectory, WhatAnotherUserOwnsIsRefusedEvenWithTheRightTypeAndMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing files to another user needs root";
    }
    constexpr uid_t kOther = 65534;
    ScratchDirectory scratch;

    std::string foreignDirectory = scratch / "foreign";
    ASSERT_EQ(::mkdir(foreignDirectory.c_str(), 0700), 0);
    ASSERT_EQ(::lchown(foreignDirectory.c_str(), kOther, kOther), 0);
    expectDirectoryRefused(RuntimeDirectory(foreignDirectory, key, 1.0));
    // The mode is still right, so the owner alone caused the refusal.
    EXPECT_EQ(permissionBits(foreignDirectory), 0700u);

    RuntimeDirectory runtime(scratch / "run", key, 0.05);
    runtime.prepare();

    std::string lockPath = runtime.directory() + "/key.lock";
    // The file is created as a valid lock first and handed over afterwards, so only its owner is
    // wrong when acquire() sees it.
    int descriptor = ::open(lockPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    ASSERT_EQ(::lchown(lockPath.c_str(), kOther, kOther), 0);
    try {
        SharedHelperLock::acquire(lockPath);
        ADD_FAILURE() << "another user's lock file was accepted";
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.message(), "Helper lock must be a regular 0600 file owned by the current user");
    }

    // A live helper's record and socket, both of mode 0600 but another user's: neither is trusted, and
    // the socket is not replaced.
    int socket = bindSocket(runtime.socketPath(), 0600);
    std::string record = R"({"type":"ready","protocol":1,"runtimeKey":")" + key + R"(","pid":)" +
                         std::to_string(::getpid()) + R"(,"instanceId":"X"})";
    writeFile(runtime.readyPath(), record);
    ::chmod(runtime.readyPath().c_str(), 0600);
    // Serves as the control: the same record and socket are accepted here, so the refusals that
    // follow can only come from the change of owner.
    ASSERT_EQ(runtime.existingReady(), record + "\n");  // ours: trusted

    ASSERT_EQ(::lchown(runtime.readyPath().c_str(), kOther, kOther), 0);
    EXPECT_THROW(runtime.existingReady(), NativeFailure) << "another user's record was trusted";
    // The record goes back to root so that the next step tests the socket's owner alone.
    ASSERT_EQ(::lchown(runtime.readyPath().c_str(), 0, 0), 0);

    ASSERT_EQ(::lchown(runtime.socketPath().c_str(), kOther, kOther), 0);
    EXPECT_FALSE(SharedSocket::isOwnedSocket(runtime.socketPath()));
    EXPECT_THROW(runtime.existingReady(), NativeFailure)
        << "a record beside another user's socket was trusted";
    // Root may unlink anyone's file, so the kernel would not stop a replacement; the refusal has
    // to come from a check of the owner in listen().
    try {
        SharedSocket::listen(runtime.socketPath());
        ADD_FAILURE() << "another user's socket was replaced";
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.message(), "Refusing to replace a non-owned Unix socket");
    }
    ::close(socket);
}

}  // namespace
}  // namespace vek
