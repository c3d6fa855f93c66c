#include "ai/control/tools/server_info.hpp"

namespace klv::ai_control::tools {

using nlohmann::json;

const std::string_view kInstructions =
    "Kelvantrim AI Control lets you operate the human operator's terminals. Everything you do is "
    "visible to the operator: sessions you open appear as tabs in their window, and every action "
    "is shown and audited. The operator's permissions decide what you may do: some actions run "
    "directly, some wait for the operator's approval (up to 50 seconds; no answer means "
    "declined, so a call may take a while), and some are blocked. Unless the operator granted "
    "full access, destructive commands always wait for approval, and so do typing into or "
    "closing a terminal you did not open yourself, typing into any local terminal and, unless "
    "the operator allows it, reading a terminal you did not open: open your own SSH session for "
    "work you want to do without asking. Start with list_servers and list_sessions. After "
    "send_input, call read_screen to see the result before typing again. Prefer run_command for "
    "one-shot, non-interactive commands, and close sessions you opened when you are done.";

json get_info() {
    return json{{"protocolVersion", kNewestRevision},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo",
                 {{"name", kServerName}, {"title", kServerTitle}, {"version", kServerVersion}}},
                {"instructions", kInstructions}};
}

std::string negotiate(std::string_view requested) {
    std::string_view newest_older;
    for (std::string_view r : kRevisions) {
        if (r < kNewestRevision) {
            if (r == requested) return std::string(r);
            if (r > newest_older) newest_older = r;
        }
    }
    return std::string(newest_older);
}

std::string request_revision(const json& params, std::string_view client_requested) {
    if (params.is_object()) {
        auto meta = params.find("_meta");
        if (meta != params.end() && meta->is_object()) {
            auto v = meta->find("io.modelcontextprotocol/protocolVersion");
            if (v != meta->end() && v->is_string()) return v->get<std::string>();
        }
    }
    return std::string(client_requested);
}

namespace {
std::string text_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

ClientInfo client_info(const json& initialize_params) {
    json info =
        initialize_params.is_object() ? initialize_params.value("clientInfo", json()) : json();
    ClientInfo c;
    c.label = text_member(info, "title");
    if (c.label.empty()) c.label = text_member(info, "name");
    c.version = text_member(info, "version");
    return c;
}

json initialize_result(const json& initialize_params) {
    json info = get_info();
    info["protocolVersion"] = negotiate(text_member(initialize_params, "protocolVersion"));
    return info;
}

json discover_result() {
    json info = get_info();
    json revisions = json::array();
    for (std::string_view r : kRevisions)
        revisions.push_back(r);
    return json{{"supportedVersions", revisions},
                {"capabilities", info["capabilities"]},
                {"serverInfo", info["serverInfo"]},
                {"instructions", info["instructions"]}};
}

}  // namespace klv::ai_control::tools
