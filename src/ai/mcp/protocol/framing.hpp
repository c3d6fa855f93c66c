#pragma once
// The two framings of MCP messages on the wire: one message per line on standard input and
// output, and the events of a `text/event-stream` reply of the streamable HTTP transport. Both
// readers take bytes as they arrive, in pieces of any size, and give whole messages; a line or an
// event larger than kMaxMessageBytes is a failure that ends the session.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/mcp/protocol/messages.hpp"

namespace klv::mcp_protocol {

// Newline framing: every message is one line ending in "\n" (a "\r" before it is dropped);
// empty lines are skipped.
class LineReader {
  public:
    explicit LineReader(std::size_t limit = kMaxMessageBytes) : limit_(limit) {}
    // Adds bytes and appends every completed line to `lines`. False once a line grew past the
    // limit; the reader then takes nothing more.
    bool feed(std::string_view bytes, std::vector<std::string>& lines);
    bool failed() const { return failed_; }

  private:
    std::size_t limit_;
    std::string pending_;
    bool failed_ = false;
};

struct Event {
    std::string event;  // "message" when the stream names none
    std::string data;   // the data lines joined by line feeds
    std::optional<std::string> id;
    std::optional<long> retry;
};

// The event-stream reader: lines end in CR LF, LF or CR; "data:" lines are joined by line feeds,
// "id", "event" and "retry" are read, comments (":") and unknown fields skipped; an empty line
// dispatches the event, except one whose data is empty (the priming event some servers send).
class EventStreamReader {
  public:
    explicit EventStreamReader(std::size_t limit = kMaxMessageBytes) : limit_(limit) {}
    bool feed(std::string_view bytes, std::vector<Event>& events);
    bool failed() const { return failed_; }
    // The id of the last event that carried one.
    const std::optional<std::string>& last_event_id() const { return last_id_; }

  private:
    void line(std::string_view text, std::vector<Event>& events);

    std::size_t limit_;
    std::string pending_;
    bool after_cr_ = false;
    Event current_;
    bool has_data_ = false;
    std::size_t event_bytes_ = 0;
    std::optional<std::string> last_id_;
    bool failed_ = false;
};

// One event of a `text/event-stream` reply as the reader above takes it: "event: message", the
// data split into "data:" lines at every line break, and the empty line that ends it.
std::string event_text(std::string_view data);

}  // namespace klv::mcp_protocol
