#include "ai/mcp/protocol/messages.hpp"

#include "models/record.hpp"

namespace klv::mcp_protocol {

namespace {

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_id(const nlohmann::json& id) {
    return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

}  // namespace

Result<Message> read_message(std::string_view text) {
    auto parsed = records::read<nlohmann::json>(text);
    if (!parsed) return std::unexpected(parsed.error().context("the MCP message is not JSON"));
    nlohmann::json& v = *parsed;
    if (!v.is_object()) return fail("the MCP message is not a JSON-RPC object");
    const auto version = v.find("jsonrpc");
    if (version == v.end() || *version != "2.0") return fail("the MCP message is not JSON-RPC 2.0");
    Message m;
    const auto method = v.find("method");
    const auto id = v.find("id");
    if (method != v.end()) {
        if (!method->is_string()) return fail("the MCP message has a method that is not a string");
        m.method = method->get<std::string>();
        if (auto p = v.find("params"); p != v.end()) m.params = std::move(*p);
        if (id == v.end()) {
            m.kind = Kind::notification;
            return m;
        }
        if (!is_id(*id)) return fail("the MCP message has an id that is neither text nor number");
        m.kind = Kind::request;
        m.id = std::move(*id);
        return m;
    }
    if (id == v.end()) return fail("the MCP message is neither a request nor an answer");
    m.id = std::move(*id);
    if (auto r = v.find("result"); r != v.end()) {
        m.kind = Kind::result;
        m.result = std::move(*r);
        return m;
    }
    const auto e = v.find("error");
    if (e == v.end() || !e->is_object()) return fail("the MCP answer has neither result nor error");
    m.kind = Kind::error;
    if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) {
        m.error_code = c->get<int>();
    }
    if (auto t = e->find("message"); t != e->end() && t->is_string()) {
        m.error_message = t->get<std::string>();
    }
    if (auto d = e->find("data"); d != e->end()) m.error_data = std::move(*d);
    return m;
}

std::string request_text(const nlohmann::json& id, std::string_view method,
                         const nlohmann::json& params) {
    nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return compact(m);
}

std::string notification_text(std::string_view method, const nlohmann::json& params) {
    nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return compact(m);
}

std::string result_text(const nlohmann::json& id, const nlohmann::json& result) {
    return compact({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string error_text(const nlohmann::json& id, int code, std::string_view message) {
    return compact(
        {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

}  // namespace klv::mcp_protocol
