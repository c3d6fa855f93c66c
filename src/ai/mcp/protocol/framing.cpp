#include "ai/mcp/protocol/framing.hpp"

#include <charconv>

namespace klv::mcp_protocol {

bool LineReader::feed(std::string_view bytes, std::vector<std::string>& lines) {
    if (failed_) return false;
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (pending_.size() + piece.size() > limit_ + (nl == std::string_view::npos ? 0 : 1)) {
            failed_ = true;
            pending_.clear();
            return false;
        }
        pending_.append(piece);
        if (nl == std::string_view::npos) break;
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (pending_.size() > limit_) {
            failed_ = true;
            pending_.clear();
            return false;
        }
        if (!pending_.empty()) lines.push_back(std::move(pending_));
        pending_.clear();
        bytes.remove_prefix(nl + 1);
    }
    return true;
}

bool EventStreamReader::feed(std::string_view bytes, std::vector<Event>& events) {
    if (failed_) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') continue;
        if (c == '\n' && after_cr_ && i == start && pending_.empty()) {
            // The LF of a CR LF whose CR ended the previous piece.
            after_cr_ = false;
            start = i + 1;
            continue;
        }
        pending_.append(bytes.substr(start, i - start));
        line(pending_, events);
        pending_.clear();
        if (failed_) return false;
        after_cr_ = c == '\r';
        if (after_cr_ && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            ++i;
            after_cr_ = false;
        }
        start = i + 1;
    }
    if (start < bytes.size()) {
        after_cr_ = false;
        pending_.append(bytes.substr(start));
        if (pending_.size() + event_bytes_ > limit_) {
            failed_ = true;
            return false;
        }
    }
    return true;
}

void EventStreamReader::line(std::string_view text, std::vector<Event>& events) {
    if (text.empty()) {
        if (has_data_ && !current_.data.empty()) {
            if (current_.event.empty()) current_.event = "message";
            events.push_back(std::move(current_));
        }
        current_ = Event{};
        has_data_ = false;
        event_bytes_ = 0;
        return;
    }
    if (text.front() == ':') return;
    const auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        event_bytes_ += value.size() + 1;
        if (event_bytes_ > limit_ + 1) {
            failed_ = true;
            return;
        }
        if (has_data_) current_.data.push_back('\n');
        current_.data.append(value);
        has_data_ = true;
    } else if (field == "event") {
        current_.event = std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) {
            current_.id = std::string(value);
            last_id_ = current_.id;
        }
    } else if (field == "retry") {
        long ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec == std::errc() && end == value.data() + value.size()) current_.retry = ms;
    }
}

std::string event_text(std::string_view data) {
    std::string out = "event: message\n";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", start);
        out += "data: ";
        out += data.substr(start,
                           end == std::string_view::npos ? std::string_view::npos : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
        if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    }
    out += '\n';
    return out;
}

}  // namespace klv::mcp_protocol
