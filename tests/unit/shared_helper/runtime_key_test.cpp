/*
 * Pins how a runtime key comes about. An executable is identified by its GNU build id if it has
 * one and otherwise by a SHA-256 of its content; the key is a SHA-256 over that identity and a
 * desktop text, joined by a line feed.
 */
#include "shared_helper/runtime_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/elf_build_id.h"
#include "protocol/native_failure.h"
#include "temporary_directory.h"

namespace vek {
namespace {

TEST(RuntimeKey, Sha256HexMatchesKnownVectors) {
    EXPECT_EQ(runtime_key::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(runtime_key::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RuntimeKey, OwnExecutableIdentityIsItsBuildID) {
    std::string path = runtime_key::ownExecutablePath("Resolving helper executable");
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());

    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    std::optional<std::string> buildID = readGnuBuildID(descriptor);
    ::close(descriptor);
    ASSERT_TRUE(buildID);
    EXPECT_EQ(runtime_key::ofOwnExecutable(), "gnu-build-id:" + *buildID);
    EXPECT_EQ(runtime_key::ofExecutable(path), runtime_key::ofOwnExecutable());
}

// A file without a build id (here not ELF at all) is known by the digest of all its bytes.
TEST(RuntimeKey, AnExecutableWithoutBuildIDIsItsDigest) {
    TemporaryDirectory folder;
    std::string path = (folder.path() / "script").string();
    // These 200,010 bytes make a digest that stops after a first block differ from the expected
    // one.
    std::string bytes = "#!/bin/sh\n" + std::string(200000, 'x');
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(runtime_key::ofExecutable(path), runtime_key::sha256Hex(bytes));
    EXPECT_THROW(runtime_key::ofExecutable((folder.path() / "missing").string()), NativeFailure);
}

TEST(RuntimeKey, KeyIsTheDigestOfIdentityAndDesktop) {
    std::string key = runtime_key::forDesktop("gnu-build-id:00ff", "display=:1\n");
    // The desktop text keeps its own trailing line feed inside the digested bytes.
    EXPECT_EQ(key, runtime_key::sha256Hex("gnu-build-id:00ff\ndisplay=:1\n"));
    EXPECT_EQ(key.size(), 64u);
}

}  // namespace
}  // namespace vek
