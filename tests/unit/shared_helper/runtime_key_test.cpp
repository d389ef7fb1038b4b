#include "shared_helper/runtime_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace vek {
namespace {

TEST(RuntimeKey, Sha256HexMatchesKnownVectors) {
    EXPECT_EQ(runtime_key::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(runtime_key::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RuntimeKey, OwnExecutableKeyIsTheDigestOfTheRunningFile) {
    std::string path = runtime_key::ownExecutablePath("Resolving helper executable");
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());

    std::string bytes;
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    char block[65536];
    for (ssize_t count; (count = ::read(descriptor, block, sizeof block)) > 0;) {
        bytes.append(block, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    ASSERT_FALSE(bytes.empty());
    std::string key = runtime_key::ofOwnExecutable();
    EXPECT_EQ(key, runtime_key::sha256Hex(bytes));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vek
