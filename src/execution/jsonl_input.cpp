#include "execution/jsonl_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "execution/line_channel.h"
#include "protocol/cancellation_latch.h"

namespace vek {

namespace {

// One read never asks for more than this: big enough for any ordinary request in one call, small enough
// that an oversized line is noticed after at most limit + 1 bytes.
constexpr std::int64_t maxReadBytes = 65536;

// Owns the per-read duplicate of the channel's descriptor.
class Duplicate {
public:
    explicit Duplicate(int descriptor) : descriptor_(descriptor) {}
    ~Duplicate() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Duplicate(const Duplicate&) = delete;
    Duplicate& operator=(const Duplicate&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

NativeFailure requestLimit() {
    return NativeFailure::requestLimit();
}

}  // namespace

JSONLInput::JSONLInput(std::int64_t limit, std::shared_ptr<CancellationLatch> cancellation,
                       std::shared_ptr<LineChannel> channel)
    : limit_(limit), cancellation_(std::move(cancellation)), channel_(std::move(channel)) {}

JSONLInput::~JSONLInput() {
    destroying_ = true;
    // The loop may be blocked in read or poll on its duplicate; shutting the socket's reading side down
    // ends that wait (end of stream), after which queue_'s destructor can join.
    channel_->shutdownReading();
}

void JSONLInput::start(FrameHandler onFrame, EndHandler onEOF, FailureHandler onFailure) {
    queue_.enqueue([this, onFrame = std::move(onFrame), onEOF = std::move(onEOF),
                    onFailure = std::move(onFailure)] { run(onFrame, onEOF, onFailure); });
}

void JSONLInput::run(const FrameHandler& onFrame, const EndHandler& onEOF, const FailureHandler& onFailure) {
    std::string buffer;
    // Where the search for the next line feed resumes: bytes before it hold none.
    std::size_t scanned = 0;
    std::string chunk(static_cast<std::size_t>(std::min(maxReadBytes, limit_ + 1)), '\0');
    try {
        for (;;) {
            if (cancellation_->isCancelled()) {
                return;
            }
            std::size_t newline = buffer.find('\n', scanned);
            if (newline != std::string::npos) {
                if (static_cast<std::int64_t>(newline) + 1 > limit_) {
                    throw requestLimit();
                }
                std::string frame = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                scanned = 0;
                onFrame(std::move(frame));
                continue;
            }
            scanned = buffer.size();
            if (static_cast<std::int64_t>(buffer.size()) > limit_) {
                throw requestLimit();
            }
            auto wanted = static_cast<std::size_t>(
                std::min(maxReadBytes, limit_ + 1 - static_cast<std::int64_t>(buffer.size())));

            int descriptor = destroying_ ? -1 : channel_->duplicateForReading();
            if (descriptor < 0) {
                break;  // the channel was closed: end of stream
            }
            Duplicate duplicate(descriptor);
            ssize_t count;
            for (;;) {
                count = ::read(duplicate.get(), chunk.data(), wanted);
                if (count >= 0) {
                    break;
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // The writer made the shared open file nonblocking; wait for input without a timeout
                    // (end of stream and shutdown wake this too).
                    pollfd waiting{duplicate.get(), POLLIN, 0};
                    int ready = ::poll(&waiting, 1, -1);
                    if (ready > 0 || (ready < 0 && errno == EINTR)) {
                        continue;
                    }
                    throw NativeFailure::systemCall("Waiting for helper socket input", errno);
                }
                throw NativeFailure::systemCall("Reading helper socket", errno);
            }
            if (count == 0) {
                break;
            }
            buffer.append(chunk.data(), static_cast<std::size_t>(count));
        }
    } catch (const NativeFailure& failure) {
        onFailure(failure);
        return;
    } catch (const std::exception& error) {
        onFailure(NativeFailure::socketReadFailed(error.what()));
        return;
    }
    if (!buffer.empty()) {
        onFrame(std::move(buffer));
    }
    onEOF();
}

}  // namespace vek
