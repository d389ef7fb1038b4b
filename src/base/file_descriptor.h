#pragma once

#include <string_view>
#include <utility>

namespace vek {

// Owns one open descriptor and closes it on every exit path; -1 owns nothing. Closing reports nothing:
// a caller whose writes must be known to have landed closes through release() and checks it itself.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(descriptor_, -1); }
    // Closes the descriptor held, if any, and holds `descriptor` instead.
    void reset(int descriptor = -1);

private:
    int descriptor_ = -1;
};

// Writes every byte, resuming after interruptions and partial writes. False when a write fails, with
// errno saying why (EIO for a write that took nothing).
bool writeAll(int descriptor, std::string_view bytes);

}  // namespace vek
