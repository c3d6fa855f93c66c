#include "tunnels/manager/stderr_tail.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"

namespace klv {

namespace {

constexpr std::string_view kForwardSuccess = "remote forward success";
constexpr std::chrono::milliseconds kFinishWait{500};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Status StderrTail::capture(const std::shared_ptr<StderrTail>& tail, int fd) {
    auto thread = threads::spawn("tunnel-stderr", [tail, fd] {
        std::string block(kReadBytes, '\0');
        for (;;) {
            const ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            tail->append(std::string_view(block.data(), std::size_t(n)));
        }
        ::close(fd);
        tail->close();
    });
    if (!thread) {
        ::close(fd);
        tail->close();
        return std::unexpected(thread.error());
    }
    thread->detach();
    return {};
}

void StderrTail::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    const std::size_t old = state_.buffer.size();
    state_.buffer.append(bytes);
    if (!state_.forward_confirmed) {
        const std::size_t from = old > kForwardSuccess.size() ? old - kForwardSuccess.size() : 0;
        if (std::string_view(state_.buffer).find(kForwardSuccess, from) != std::string_view::npos)
            state_.forward_confirmed = true;
    }
    if (state_.buffer.size() > kKeepBytes)
        state_.buffer.erase(0, state_.buffer.size() - kKeepBytes);
    changed_.notify_all();
}

void StderrTail::close() {
    std::lock_guard lock(mutex_);
    state_.closed = true;
    changed_.notify_all();
}

bool StderrTail::forward_confirmed() const {
    std::lock_guard lock(mutex_);
    return state_.forward_confirmed;
}

bool StderrTail::closed() const {
    std::lock_guard lock(mutex_);
    return state_.closed;
}

std::string StderrTail::buffer() const {
    std::lock_guard lock(mutex_);
    return state_.buffer;
}

std::string clean_tail(std::string_view buffer) {
    const std::string text = utf8::to_lossy(buffer);
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view lead = line;
        while (!lead.empty() && is_space(lead.front()))
            lead.remove_prefix(1);
        if (!lead.starts_with("debug")) {
            if (start != 0 || !out.empty()) out += '\n';
            out += line;
        }
        start = end + 1;
    }
    return std::string(trim(out));
}

std::optional<std::string> StderrTail::finish() const {
    std::string buffer;
    {
        std::unique_lock lock(mutex_);
        // A real wait: the stream ends when the killed child's pipe closes, which no test clock
        // moves.
        changed_.wait_for(lock, kFinishWait, [&] { return state_.closed; });
        buffer = state_.buffer;
    }
    std::string text = clean_tail(buffer);
    if (text.empty()) return std::nullopt;
    return redaction::redact(text);
}

}  // namespace klv
