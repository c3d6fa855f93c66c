#include "ai/mcp/server/sessions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ai/mcp/protocol/framing.hpp"
#include "ai/mcp/protocol/messages.hpp"
#include "ai/mcp/server/json_text.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"

namespace klv::mcp_server {

using nlohmann::json;

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return std::string_view(v);
    return std::nullopt;
}

HttpResponse json_response(unsigned status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpResponse rpc_error(unsigned status, int code, std::string_view message) {
    return json_response(status, mcp_protocol::error_text(json(), code, message));
}

std::string new_session_id() {
    std::array<std::byte, 32> bytes{};
    random_bytes(bytes);
    return base64::encode_url(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The id of a request as a map key: its compact JSON text.
std::string id_key(const json& id) {
    return id.dump();
}

// The event of a request's result: what event_text(result_text(id, result)) gives, without the
// copy of the result into a message tree and its second pass. Compact JSON holds no line break,
// so the event is one data line.
std::string result_event(const json& id, const json& result) {
    std::string out = "event: message\ndata: {\"id\":";
    append_compact(out, id);
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    append_compact(out, result);
    out += "}\n\n";
    return out;
}

}  // namespace

struct Sessions::Session {
    std::string id;
    std::unique_ptr<Handler> handler;
    json client;  // the "initialize" parameters
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::stop_source>> running;
    bool ended = false;

    void cancel(const std::string& key) {
        std::lock_guard lock(mutex);
        if (auto it = running.find(key); it != running.end()) it->second->request_stop();
    }
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        for (auto& [k, s] : running)
            s->request_stop();
    }
};

Sessions::Sessions(HandlerFactory factory, std::size_t max_sessions)
    : factory_(std::move(factory)), max_(max_sessions) {}

Sessions::~Sessions() {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : sessions_)
        entry.first->end();
}

std::size_t Sessions::count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::shared_ptr<Sessions::Session> Sessions::find(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, it->second.second);
    return it->second.first;
}

HttpResponse Sessions::handle(const HttpRequest& request, std::stop_token closed,
                              const EventSink* sink) {
    if (request.method == "POST") return post(request, std::move(closed), sink);
    if (request.method == "DELETE") {
        const auto id = header(request.headers, kSessionHeader);
        if (!id)
            return rpc_error(400, kInvalidRequest,
                             "Bad Request: Mcp-Session-Id header is required");
        std::shared_ptr<Session> gone;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(*id);
            if (it != sessions_.end()) {
                gone = it->second.first;
                recent_.erase(it->second.second);
                sessions_.erase(it);
            }
        }
        if (!gone) return rpc_error(404, -32001, "Session not found");
        gone->end();
        return {200, {}, {}};
    }
    // No standalone stream: the client goes on without one.
    return {405, {{"Allow", "POST, DELETE"}}, {}};
}

HttpResponse Sessions::post(const HttpRequest& request, std::stop_token closed,
                            const EventSink* sink) {
    const auto first = request.body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && request.body[first] == '[')
        return rpc_error(400, kInvalidRequest, "batches are not accepted");
    auto read = mcp_protocol::read_message(request.body);
    if (!read) return rpc_error(400, kParseError, "Parse error");
    mcp_protocol::Message& m = *read;
    const auto id_header = header(request.headers, kSessionHeader);

    if (m.kind == mcp_protocol::Kind::request && m.method == "initialize" && !id_header) {
        auto session = std::make_shared<Session>();
        session->id = new_session_id();
        session->handler = factory_();
        session->client = m.params.is_object() ? m.params : json::object();
        const json result = session->handler->initialize(session->client);
        std::shared_ptr<Session> dropped;
        {
            std::lock_guard lock(mutex_);
            if (sessions_.size() >= max_ && !recent_.empty()) {
                auto oldest = sessions_.find(recent_.back());
                dropped = oldest->second.first;
                sessions_.erase(oldest);
                recent_.pop_back();
            }
            recent_.push_front(session->id);
            sessions_.emplace(session->id, std::pair{session, recent_.begin()});
        }
        if (dropped) dropped->end();
        HttpResponse res = json_response(200, mcp_protocol::result_text(m.id, result));
        res.headers.emplace_back(kSessionHeader, session->id);
        return res;
    }
    if (!id_header)
        return rpc_error(400, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
    auto session = find(*id_header);
    if (!session) return rpc_error(404, -32001, "Session not found");

    if (m.kind != mcp_protocol::Kind::request) {
        if (m.kind == mcp_protocol::Kind::notification && m.method == "notifications/cancelled" &&
            m.params.is_object() && m.params.contains("requestId"))
            session->cancel(id_key(m.params["requestId"]));
        return {202, {}, {}};
    }

    if (m.method == "initialize") {
        // A second "initialize" on a session replaces what the client told it.
        session->client = m.params.is_object() ? m.params : json::object();
        return json_response(
            200, mcp_protocol::result_text(m.id, session->handler->initialize(session->client)));
    }
    if (m.method != "tools/call") {
        auto [result, error] = session->handler->request(m.method, m.params, session->client);
        if (error)
            return json_response(200, mcp_protocol::error_text(m.id, error->code, error->message));
        return json_response(200, mcp_protocol::result_text(m.id, result));
    }

    // tools/call: cancelled by "notifications/cancelled", the session's end or a closed
    // connection.
    auto source = std::make_shared<std::stop_source>();
    const std::string key = id_key(m.id);
    {
        std::lock_guard lock(session->mutex);
        if (session->ended) source->request_stop();
        session->running[key] = source;
    }
    std::stop_callback on_close(closed, [source] { source->request_stop(); });
    const Headers stream_headers{{"Content-Type", "text/event-stream"},
                                 {"Cache-Control", "no-cache"}};
    std::mutex body_mutex;
    std::string body;
    // Each event goes out as it is made when the transport can send it so; else it is kept for
    // the one answer.
    auto add_event = [&](std::string text) {
        std::lock_guard lock(body_mutex);
        if (sink)
            sink->event(std::move(text));
        else
            body += text;
    };
    if (sink) sink->open(stream_headers);
    ProgressSink progress;
    if (m.params.is_object()) {
        const json meta = m.params.value("_meta", json());
        if (meta.is_object() && meta.contains("progressToken")) {
            const json token = meta["progressToken"];
            progress = [&add_event, token](double value, std::optional<double> total,
                                           std::string_view message) {
                json p = {{"progressToken", token}, {"progress", value}};
                if (total) p["total"] = *total;
                if (!message.empty()) p["message"] = message;
                add_event(mcp_protocol::event_text(
                    mcp_protocol::notification_text("notifications/progress", p)));
            };
        }
    }
    const json result = session->handler->call_tool(m.params, source->get_token(), progress);
    {
        std::lock_guard lock(session->mutex);
        session->running.erase(key);
    }
    add_event(result_event(m.id, result));
    std::lock_guard lock(body_mutex);
    return {200, stream_headers, std::move(body), sink != nullptr};
}

}  // namespace klv::mcp_server
