#include "shared_helper/shared_helper_proxy.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "protocol/json_scan.h"
#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "shared_helper/desktop_identity.h"
#include "shared_helper/runtime_directory.h"
#include "shared_helper/runtime_key.h"
#include "shared_helper/shared_helper_launcher.h"
#include "shared_helper/shared_helper_options.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

using Clock = std::chrono::steady_clock;

// Reads are bounded so that one oversized line is noticed after at most its limit plus one byte.
constexpr std::size_t readBlockBytes = 65536;

constexpr auto reconnectPause = std::chrono::milliseconds(10);

double secondsUntil(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// poll's timeout for the remaining time: rounded up so the wait never ends just short of the deadline.
int pollMilliseconds(double remaining) {
    double milliseconds = std::ceil(remaining * 1000.0);
    if (!(milliseconds < static_cast<double>(INT_MAX))) {
        return INT_MAX;
    }
    return milliseconds < 0 ? 0 : static_cast<int>(milliseconds);
}

NativeFailure responseTimedOut() {
    return NativeFailure::responseTimedOut();
}
NativeFailure responseTooLong() {
    return NativeFailure::replyOverClientLimit();
}

void writeAll(int descriptor, std::string_view bytes, const char* operation) {
    if (!vek::writeAll(descriptor, bytes)) {
        throw NativeFailure::systemCall(operation, errno);
    }
}

// A relayed screenshot stage record goes to standard error in the same shape the helper's own trace
// would print it, and never to standard output. Answers whether `line` was one.
bool relayDiagnostic(const std::string& line) {
    std::optional<std::string> text = SharedHelperProxy::diagnosticLine(line);
    if (!text) {
        return false;
    }
    try {
        writeAll(STDERR_FILENO, *text, "Writing helper diagnostics");
    } catch (const NativeFailure&) {
        // Diagnostics are best effort; a closed standard error must not fail the request.
    }
    return true;
}

// Reply lines from the helper, each at most `limit` bytes with its line feed. Only the proxy's one thread
// touches the connection, so it reads the descriptor directly.
class ReplyReader {
public:
    ReplyReader(std::shared_ptr<SharedSocket> channel, std::int64_t limit)
        : channel_(std::move(channel)), limit_(static_cast<std::size_t>(limit)) {}

    // The next complete line already received, without its line feed.
    std::optional<std::string> take() {
        std::size_t end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            scanned_ = buffer_.size();
            return std::nullopt;
        }
        if (end + 1 > limit_) {
            throw responseTooLong();
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
    }

    enum class Outcome { data, ended, notReady };

    // One read of what the helper sent. At the end of the stream inside a line, fails.
    Outcome readOnce() {
        if (buffer_.size() > limit_) {
            throw responseTooLong();
        }
        std::size_t size = std::min(limit_ - buffer_.size() + 1, readBlockBytes);
        std::size_t old = buffer_.size();
        buffer_.resize(old + size);
        ssize_t count;
        do {
            count = ::read(channel_->descriptor(), buffer_.data() + old, size);
        } while (count < 0 && errno == EINTR);
        int error = errno;
        buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            return Outcome::notReady;
        }
        // A helper that ends with bytes of ours still unread (killed while a request waited in its queue)
        // resets the connection instead of closing it: on Linux the read fails with ECONNRESET. That is the
        // helper closing before its reply, not a fault of the read.
        if (count < 0 && error == ECONNRESET) {
            count = 0;
        }
        if (count < 0) {
            throw NativeFailure::systemCall("Reading shared helper reply", error);
        }
        if (count == 0) {
            if (!buffer_.empty()) {
                throw NativeFailure::endedInsideReply();
            }
            return Outcome::ended;
        }
        return Outcome::data;
    }

    // The next line among what the helper has already sent, without waiting; none when there is none yet
    // or the helper closed the connection at a line boundary.
    std::optional<std::string> received() {
        for (;;) {
            if (std::optional<std::string> line = take()) {
                return line;
            }
            pollfd waiting{channel_->descriptor(), POLLIN, 0};
            if (::poll(&waiting, 1, 0) != 1 || readOnce() != Outcome::data) {
                return std::nullopt;
            }
        }
    }

    // Waits up to `timeout` seconds for the next line; none when the helper closed the connection at a
    // line boundary.
    std::optional<std::string> next(double timeout) {
        Clock::time_point deadline = after(timeout);
        for (;;) {
            if (std::optional<std::string> line = take()) {
                return line;
            }
            double remaining = secondsUntil(deadline);
            if (remaining <= 0) {
                throw responseTimedOut();
            }
            pollfd waiting{channel_->descriptor(), POLLIN, 0};
            int ready = ::poll(&waiting, 1, pollMilliseconds(remaining));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                throw responseTimedOut();
            }
            if (readOnce() == Outcome::ended) {
                return std::nullopt;
            }
        }
    }

private:
    std::shared_ptr<SharedSocket> channel_;
    std::size_t limit_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

// One request line from standard input, with the cancel lines that named it before it was sent.
struct PendingRequest {
    std::string line;
    std::vector<std::string> cancels;
    std::optional<std::optional<std::string>> id;  // learnt on demand: most requests are never cancelled

    const std::optional<std::string>& requestID() {
        if (!id) {
            if (TopLevelMember member = scanTopLevelString(line, "id"); member.certain) {
                id.emplace(member.text ? std::optional<std::string>(std::string(*member.text))
                                       : std::nullopt);
                return *id;
            }
            try {
                JSONValue value = decodeJSON(line);
                const std::string* text = value["id"].string();
                id.emplace(text ? std::optional<std::string>(*text) : std::nullopt);
            } catch (const JSONDecodeError&) {
                id.emplace(std::nullopt);
            }
        }
        return *id;
    }
};

// The relay between standard input and output and one helper connection.
//
// One request is in flight at a time and its reply is written before the next request is sent, as the
// helper's coordinator requires. Standard input keeps being read meanwhile: a cancel line goes to the
// helper at once (or, when it names a request still waiting here, right after that request), and
// request lines queue. Reading pauses while the queue holds a full request's worth of bytes, so the proxy
// never buffers much more than two maximal lines. A failure of standard input (an over-long line, a
// read error) takes effect in its turn, after the replies to the lines before it were written.
class Relay {
public:
    Relay(const HelperConfiguration& configuration, std::shared_ptr<SharedSocket> channel,
          ReplyReader& replies)
        : configuration_(configuration),
          channel_(std::move(channel)),
          replies_(replies),
          maxRequestBytes_(static_cast<std::size_t>(configuration.maxRequestBytes)) {}

    // Whether the last request sent had stage records relayed: a traced reply is followed by the record of
    // its write's end.
    bool lastRequestTraced() const { return traced_; }

    void run() {
        for (;;) {
            splitInput();
            if (!inFlight_) {
                if (!waiting_.empty()) {
                    sendNext();
                    continue;
                }
                if (inputFailure_) {
                    throw *inputFailure_;
                }
                if (inputEnded_) {
                    return;
                }
            }
            waitForInputOrReply();
        }
    }

private:
    void splitInput() {
        while (!inputFailure_) {
            std::size_t end = input_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = input_.substr(0, end);
                input_.erase(0, end + 1);
                scanned_ = 0;
                accept(std::move(line));
                continue;
            }
            scanned_ = input_.size();
            if (input_.size() > maxRequestBytes_) {
                inputFailure_ = NativeFailure::requestLimit();
            } else if (inputEnded_ && !input_.empty()) {
                // The last line needs no line feed to be a request.
                std::string line = std::move(input_);
                input_.clear();
                scanned_ = 0;
                accept(std::move(line));
            }
            return;
        }
    }

    void accept(std::string line) {
        if (line.size() + 1 > maxRequestBytes_) {
            inputFailure_ = NativeFailure::requestLimit();
            return;
        }
        if (std::optional<std::string> id = cancelLineID(std::string_view(line))) {
            forwardCancel(*id, line);
            return;
        }
        waitingBytes_ += line.size();
        waiting_.push_back(PendingRequest{std::move(line), {}, std::nullopt});
    }

    void forwardCancel(const std::string& id, const std::string& line) {
        bool matched = false;
        if (inFlight_ && inFlight_->requestID() == id) {
            writeCancel(line);
            matched = true;
        }
        // A request still waiting here must be on the helper's side before its cancel can act on it.
        for (PendingRequest& request : waiting_) {
            if (request.requestID() == id) {
                request.cancels.push_back(line);
                matched = true;
            }
        }
        if (!matched) {
            // Unknown to this proxy (already answered, or never sent): the helper ignores it as well,
            // and passing it on keeps the proxy from judging the protocol.
            writeCancel(line);
        }
    }

    void writeCancel(const std::string& line) {
        try {
            channel_->write(line + "\n", configuration_.timeoutSeconds);
        } catch (const NativeFailure&) {
            // A helper that went away is reported by the wait for the reply (or by the next request's
            // write), with the message that says what was lost.
        }
    }

    void sendNext() {
        PendingRequest request = std::move(waiting_.front());
        waiting_.pop_front();
        waitingBytes_ -= request.line.size();
        // The cancels that named this request while it waited go out in the same write, so the helper
        // reads them together and cancels the request before it can finish.
        std::string lines = request.line + "\n";
        for (const std::string& cancel : request.cancels) {
            lines += cancel + "\n";
        }
        request.cancels.clear();
        channel_->write(lines, configuration_.timeoutSeconds);
        inFlight_ = std::move(request);
        traced_ = false;
        replyDeadline_ = after(replyWaitSeconds());
    }

    // The helper's deadline runs as long as ours from the moment it reads the request, and its timeout
    // reply is written within the grace: waiting only the timeout, this side always gave up first and
    // "NATIVE_TIMEOUT" "Native operation exceeded its deadline" never reached the controlling program.
    double replyWaitSeconds() const {
        return configuration_.timeoutSeconds + configuration_.shutdownGraceSeconds;
    }

    bool readingInput() const {
        return !inputEnded_ && !inputFailure_ && waitingBytes_ < maxRequestBytes_ &&
               input_.size() <= maxRequestBytes_;
    }

    // Relays reply lines already received; each one restarts the wait for the reply.
    void relayReplies() {
        while (inFlight_) {
            std::optional<std::string> line = replies_.take();
            if (!line) {
                return;
            }
            replyDeadline_ = after(replyWaitSeconds());
            if (relayDiagnostic(*line)) {
                traced_ = true;
                continue;
            }
            line->push_back('\n');
            writeAll(STDOUT_FILENO, *line, "Writing helper stdout");
            inFlight_.reset();
        }
    }

    void waitForInputOrReply() {
        relayReplies();
        if (!inFlight_ && (!waiting_.empty() || !readingInput())) {
            return;  // the loop sends the next request or finishes
        }
        std::vector<pollfd> watched;
        bool watchInput = readingInput();
        if (watchInput) {
            watched.push_back({STDIN_FILENO, POLLIN, 0});
        }
        if (inFlight_) {
            watched.push_back({channel_->descriptor(), POLLIN, 0});
        }
        int timeout = -1;
        if (inFlight_) {
            double remaining = secondsUntil(replyDeadline_);
            if (remaining <= 0) {
                throw responseTimedOut();
            }
            timeout = pollMilliseconds(remaining);
        }
        int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0 && errno == EINTR) {
            return;
        }
        if (ready < 0) {
            throw NativeFailure::systemCall("Waiting for helper stdin or reply", errno);
        }
        if (ready == 0) {
            throw responseTimedOut();
        }
        for (const pollfd& entry : watched) {
            if (entry.revents == 0) {
                continue;
            }
            if (entry.fd == STDIN_FILENO) {
                readInput();
            } else if (replies_.readOnce() == ReplyReader::Outcome::ended) {
                throw NativeFailure::closedBeforeReply();
            }
        }
    }

    void readInput() {
        std::size_t size = std::min(maxRequestBytes_ + 1 - input_.size(), readBlockBytes);
        std::size_t old = input_.size();
        input_.resize(old + size);
        ssize_t count = ::read(STDIN_FILENO, input_.data() + old, size);
        int error = errno;
        input_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) {
            return;
        }
        if (count < 0) {
            inputFailure_ = NativeFailure::systemCall("Reading helper stdin", error);
        } else if (count == 0) {
            inputEnded_ = true;
        }
    }

    const HelperConfiguration& configuration_;
    std::shared_ptr<SharedSocket> channel_;
    ReplyReader& replies_;
    std::size_t maxRequestBytes_;

    std::string input_;        // standard input not yet split into lines
    std::size_t scanned_ = 0;  // bytes of input_ known to hold no line feed
    bool inputEnded_ = false;
    std::optional<NativeFailure> inputFailure_;

    std::deque<PendingRequest> waiting_;
    std::size_t waitingBytes_ = 0;
    std::optional<PendingRequest> inFlight_;
    bool traced_ = false;
    Clock::time_point replyDeadline_{};
};

std::shared_ptr<SharedSocket> connectToHelper(const RuntimeDirectory& runtime) {
    Clock::time_point started = Clock::now();
    SharedHelperLauncher::ensure(runtime, false);
    for (;;) {
        int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            throw SharedSocket::failure("Creating stdio client socket");
        }
        std::shared_ptr<SharedSocket> channel = SharedSocket::adopt(descriptor);
        SharedSocket::UnixAddress address =
            SharedSocket::unixAddress(runtime.socketPath(), "Connecting stdio client");
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
            return channel;
        }
        if (errno != ECONNREFUSED && errno != ENOENT) {
            throw SharedSocket::failure("Connecting stdio client");
        }
        // The helper is not listening: most likely it is just exiting after its last client left.
        // A fresh ensure() starts a new one once the old one has released its lock.
        std::this_thread::sleep_for(reconnectPause);
        channel.reset();
        if (std::chrono::duration<double>(Clock::now() - started).count() >= runtime.startupTimeout()) {
            throw NativeFailure::clientNotAccepted();
        }
        SharedHelperLauncher::ensure(runtime, false);
    }
}

}  // namespace

std::optional<std::string> SharedHelperProxy::diagnosticLine(const std::string& line) {
    // Replies (up to maxResponseBytes) are checked as JSON but only diagnostics, which are small, decoded.
    if (certainlyNotTopLevelString(line, "type", "diagnostic")) {
        return std::nullopt;
    }
    // A line that is not JSON fails the relay: the helper sends nothing else.
    JSONValue value = decodeJSON(line);
    const JSONValue::Object* members = value.object();
    const std::string* type = value["type"].string();
    if (members == nullptr || type == nullptr || *type != "diagnostic") {
        return std::nullopt;
    }
    JSONValue::Object record = *members;
    record.erase("type");
    return "[vek-screenshot] " + encodeDefault(JSONValue(std::move(record))) + "\n";
}

void SharedHelperProxy::run(const HelperConfiguration& configuration) {
    // A controlling program that stops reading our standard output must give us an error to report,
    // not a silent death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    std::string key =
        runtime_key::forDesktop(runtime_key::ofOwnExecutable(), DesktopIdentity::fromEnvironment().text());
    // The helper's startup timeout is the client's operation timeout.
    SharedHelperOptions options = SharedHelperOptions::fromArguments(
        {"--ensure-shared", "--runtime-key", key, "--runtime-directory", RuntimeDirectory::defaultDirectory(),
         "--startup-timeout-ms", SharedHelperLauncher::millisecondsText(configuration.timeoutSeconds)});
    RuntimeDirectory runtime(options);

    const std::string hello = encodeDefault(configuration.helloValue(key)) + "\n";
    std::shared_ptr<SharedSocket> channel;
    struct Closer {
        std::shared_ptr<SharedSocket>& channel;
        ~Closer() {
            if (channel) {
                channel->close();
            }
        }
    } closer{channel};
    std::optional<ReplyReader> replies;
    std::optional<std::string> answer;
    // A helper whose last other client just left may accept us and then exit without answering (the
    // hello meets a closed or reset connection). That is the race connecting already retries when refused:
    // one more launch starts a new helper once the old one has let go of its lock.
    for (int attempt = 1; !answer; ++attempt) {
        if (channel) {
            channel->close();
        }
        channel = connectToHelper(runtime);
        replies.emplace(channel, configuration.maxResponseBytes);
        try {
            channel->write(hello, configuration.timeoutSeconds);
            answer = replies->next(configuration.timeoutSeconds);
        } catch (const NativeFailure& failure) {
            if (attempt > 1 || failure.code() != "NATIVE_IO") {
                throw;
            }
        }
        if (!answer && attempt > 1) {
            throw NativeFailure::helloRejected();
        }
    }
    JSONValue ready = decodeJSON(*answer);
    const std::string* type = ready["type"].string();
    if (type == nullptr || *type != "ready") {
        throw NativeFailure::helloRejected();
    }

    Relay relay(configuration, channel, *replies);
    relay.run();

    // The end of requests, with every reply relayed. The helper sends nothing more on the connection,
    // except the stage record that follows a traced reply (a screenshot's "response.write.end"): only then
    // does the client half-close and wait for the helper to close. Otherwise what already arrived is
    // checked and the connection closes at once (the closer below ends it both ways); waiting put the
    // helper's reader, main loop and connection teardown into every client's exit.
    if (relay.lastRequestTraced()) {
        ::shutdown(channel->descriptor(), SHUT_WR);
    }
    auto next = [&] {
        return relay.lastRequestTraced() ? replies->next(configuration.shutdownGraceSeconds)
                                         : replies->received();
    };
    while (std::optional<std::string> line = next()) {
        if (!relayDiagnostic(*line)) {
            throw NativeFailure::unexpectedCleanupResponse();
        }
    }
}

}  // namespace vek
