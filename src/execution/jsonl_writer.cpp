#include "execution/jsonl_writer.h"

#include "execution/line_channel.h"
#include "execution/run_on.h"
#include "protocol/native_failure.h"

namespace vek {

namespace {

// Replies whose text stays under this many bytes are encoded on the main context: a few microseconds,
// found out without walking more of a large reply than this.
constexpr std::size_t shortReplyBytes = 16384;

// Whether `value` surely encodes short, counting escapes generously; spends `budget` as it walks and
// stops as soon as it is gone.
bool fitsIn(const JSONValue& value, std::size_t& budget) {
    auto spend = [&budget](std::size_t bytes) {
        if (bytes > budget) {
            budget = 0;
            return false;
        }
        budget -= bytes;
        return true;
    };
    if (const std::string* text = value.string()) {
        return spend(text->size() * 2 + 2);
    }
    if (const JSONValue::Array* elements = value.array()) {
        if (!spend(2)) {
            return false;
        }
        for (const JSONValue& element : *elements) {
            if (!spend(1) || !fitsIn(element, budget)) {
                return false;
            }
        }
        return true;
    }
    if (const JSONValue::Object* members = value.object()) {
        if (!spend(2)) {
            return false;
        }
        for (const auto& [key, member] : *members) {
            if (!spend(key.size() * 2 + 4) || !fitsIn(member, budget)) {
                return false;
            }
        }
        return true;
    }
    return spend(32);  // a number's longest text, true, false, null
}

}  // namespace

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

void JSONLWriter::finished() {
    std::lock_guard guard(order_);
    --outstanding_;
}

template <class F>
auto JSONLWriter::counted(F job) {
    {
        std::lock_guard guard(order_);
        ++outstanding_;
    }
    return [this, job = std::move(job)]() mutable {
        struct Finish {
            JSONLWriter* writer;
            ~Finish() { writer->finished(); }
        } finish{this};
        return job();
    };
}

void JSONLWriter::enqueueCounted(std::function<void()> job) {
    std::lock_guard guard(order_);
    ++outstanding_;
    queue_.enqueue([this, job = std::move(job)] {
        job();
        finished();
    });
}

bool JSONLWriter::sendAtOnce(const JSONValue& value, std::shared_ptr<std::promise<void>>& rest) {
    std::string line;
    try {
        line = encode(value);
    } catch (const NativeFailure&) {
        throw;
    } catch (...) {
        throw NativeFailure::replyWriteFailed();
    }
    std::lock_guard guard(order_);
    if (outstanding_ != 0) {
        return false;  // behind lines still queued; `line` is encoded again there, which is rare
    }
    std::size_t sent = channel_->writeAvailable(line);
    if (sent == line.size()) {
        return true;
    }
    // Queued while order_ is still held, so no other line can come between the two parts.
    rest = std::make_shared<std::promise<void>>();
    ++outstanding_;
    queue_.enqueue([this, rest, tail = line.substr(sent)] {
        try {
            channel_->write(tail, writeTimeout_);
            rest->set_value();
        } catch (...) {
            rest->set_exception(std::current_exception());
        }
        finished();
    });
    return false;
}

void JSONLWriter::diagnostic(JSONValue value) {
    enqueueCounted([this, value = std::move(value)] {
        try {
            send(value);
        } catch (...) {
            // Diagnostics are best effort: the reply that follows reports a broken channel.
        }
    });
}

asio::awaitable<void> JSONLWriter::write(JSONValue value, StageDiagnostics stages) {
    std::size_t budget = shortReplyBytes;
    if (!stages && fitsIn(value, budget)) {
        std::shared_ptr<std::promise<void>> rest;
        if (sendAtOnce(value, rest)) {
            co_return;
        }
        if (rest) {
            // The rest was queued; a job behind it on the same queue reports how it went.
            auto finished = rest->get_future().share();
            auto waiting = runOn(queue_, nullptr, [finished] { finished.get(); });
            co_await std::move(waiting);
            co_return;
        }
    }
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
    auto writing = runOn(queue_, nullptr, counted(std::move(job)));
    co_await std::move(writing);
}

asio::awaitable<void> JSONLWriter::writeEncoded(std::string bytes) {
    auto job = [this, bytes = std::move(bytes)] { channel_->write(bytes, writeTimeout_); };
    auto writing = runOn(queue_, nullptr, counted(std::move(job)));
    co_await std::move(writing);
}

}  // namespace vek
