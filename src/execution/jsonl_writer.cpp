#include "execution/jsonl_writer.h"

#include "execution/line_channel.h"
#include "execution/run_on.h"
#include "protocol/native_failure.h"

namespace vek {

JSONLWriter::JSONLWriter(std::int64_t limit, std::shared_ptr<LineChannel> channel, double writeTimeout)
    : limit_(limit), channel_(std::move(channel)), writeTimeout_(writeTimeout) {}

std::string JSONLWriter::encode(const JSONValue& value) const {
    std::string line = encodeWireLine(value);
    if (static_cast<std::int64_t>(line.size()) > limit_) {
        throw NativeFailure::responseLimit();
    }
    return line;
}

void JSONLWriter::send(const JSONValue& value) {
    channel_->write(encode(value), writeTimeout_);
}

void JSONLWriter::diagnostic(JSONValue value) {
    queue_.enqueue([this, value = std::move(value)] {
        try {
            send(value);
        } catch (...) {
            // Diagnostics are best effort: the reply that follows reports a broken channel.
        }
    });
}

asio::awaitable<void> JSONLWriter::write(JSONValue value, StageDiagnostics stages) {
    // Named before the co_await: GCC 12 can destroy a temporary with a destructor inside a co_await
    // expression twice.
    auto job = [this, value = std::move(value), stages = std::move(stages)] {
        auto stage = [&](const char* name) {
            if (stages) {
                try {
                    send(stages(name));
                } catch (...) {
                    // A lost diagnostic never fails the reply.
                }
            }
        };
        try {
            stage("response.encode.begin");
            std::string line = encode(value);
            stage("response.encode.end");
            stage("response.write.begin");
            channel_->write(line, writeTimeout_);
            stage("response.write.end");
        } catch (const NativeFailure&) {
            throw;
        } catch (...) {
            throw NativeFailure::replyWriteFailed();
        }
    };
    auto writing = runOn(queue_, nullptr, std::move(job));
    co_await std::move(writing);
}

asio::awaitable<void> JSONLWriter::writeEncoded(std::string bytes) {
    auto job = [this, bytes = std::move(bytes)] { channel_->write(bytes, writeTimeout_); };
    auto writing = runOn(queue_, nullptr, std::move(job));
    co_await std::move(writing);
}

}  // namespace vek
