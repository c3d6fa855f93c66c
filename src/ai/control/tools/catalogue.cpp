#include "ai/control/tools/catalogue.hpp"

namespace klv::ai_control::tools {

using nlohmann::json;

json tool(std::string_view name, std::string_view description, const json& schema) {
    json record = json::object();
    record["name"] = name;
    record["description"] = description;
    record["inputSchema"] = schema.is_object() ? schema : json::object();
    return record;
}

namespace {

json object_schema(json properties, json required = json()) {
    json s = {{"type", "object"},
              {"properties", properties.is_null() ? json::object() : std::move(properties)},
              {"additionalProperties", false}};
    if (!required.is_null()) s["required"] = std::move(required);
    return s;
}

}  // namespace

std::vector<json> tool_definitions() {
    const json session_id = {{"type", "string"},
                             {"description", "A session_id from list_sessions."}};
    const json server_id = {{"type", "string"}, {"description", "A server id from list_servers."}};
    json keys = json::array();
    for (std::string_view k : kKeyNames)
        keys.push_back(k);

    std::vector<json> out;
    out.reserve(9);
    out.push_back(tool("list_servers",
                       "List the servers saved in Kelvantrim (id, name, host, port, username, "
                       "environment, protocols, tags, group). Never includes credentials.",
                       object_schema(json::object())));
    out.push_back(tool("list_sessions",
                       "List open terminal sessions (the operator's and yours): session_id, kind "
                       "(ssh/local), server, environment, shell, whether it exited, and its size.",
                       object_schema(json::object())));
    out.push_back(tool(
        "read_screen",
        "Read a terminal. mode \"screen\" (default) returns the visible screen as the operator "
        "sees it; \"recent\" returns the tail of recent plain-text output, including what "
        "scrolled away. Reading a session you did not open yourself waits for the operator's "
        "approval unless they allow it.",
        object_schema(
            {{"session_id", session_id},
             {"mode",
              {{"type", "string"},
               {"enum", json::array({"screen", "recent"})},
               {"default", "screen"}}},
             {"max_chars",
              {{"type", "integer"}, {"minimum", 1}, {"maximum", 100000}, {"default", 8000}}}},
            json::array({"session_id"}))));
    out.push_back(tool(
        "send_input",
        "Type text and/or press a key in a terminal, wait wait_ms, and return the screen. Set "
        "press_enter to run a typed command. Destructive input, and any input into a session you "
        "did not open yourself or into a local terminal, always waits for the operator's "
        "approval; other input may too, depending on the operator's permissions.",
        object_schema(
            {{"session_id", session_id},
             {"text", {{"type", "string"}, {"description", "Text to type (sent as-is)."}}},
             {"key",
              {{"type", "string"},
               {"enum", keys},
               {"description", "A key to press after the text."}}},
             {"press_enter",
              {{"type", "boolean"},
               {"default", false},
               {"description", "Press Enter after the text and key."}}},
             {"wait_ms",
              {{"type", "integer"},
               {"minimum", 0},
               {"maximum", 30000},
               {"default", 1000},
               {"description", "How long to wait before reading the screen."}}}},
            json::array({"session_id"}))));
    out.push_back(tool("open_ssh_session",
                       "Open an interactive SSH terminal to a saved server, as a new tab the "
                       "operator can see. May wait for the operator's approval. Returns the "
                       "session_id and the first screen.",
                       object_schema({{"server_id", server_id}}, json::array({"server_id"}))));
    out.push_back(tool("open_local_terminal",
                       "Open a terminal on the operator's own machine, as a new tab. May wait for "
                       "the operator's approval. Returns the session_id and the first screen.",
                       object_schema({{"shell",
                                       {{"type", "string"},
                                        {"description",
                                         "Optional shell (for example bash, zsh, pwsh); the "
                                         "default shell otherwise."}}}})));
    out.push_back(tool(
        "run_command",
        "Run one non-interactive command on a saved server over SSH and return its exit code, "
        "stdout and stderr. Destructive commands always wait for the operator's approval; others "
        "may too, depending on the operator's permissions.",
        object_schema({{"server_id", server_id},
                       {"command", {{"type", "string"}, {"description", "A shell command line."}}},
                       {"timeout",
                        {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", 600},
                         {"default", 120},
                         {"description", "Seconds before the command is stopped."}}}},
                      json::array({"server_id", "command"}))));
    out.push_back(
        tool("sftp_list",
             "List a directory on a saved server over SFTP (name, is_dir, size, permissions).",
             object_schema({{"server_id", server_id},
                            {"path",
                             {{"type", "string"},
                              {"description", "Remote directory, for example /var/log or ~."}}}},
                           json::array({"server_id", "path"}))));
    out.push_back(tool("close_session",
                       "Close a terminal session (its tab shows that it ended). Closing a session "
                       "you did not open yourself waits for the operator's approval; so may "
                       "closing one on a production server.",
                       object_schema({{"session_id", session_id}}, json::array({"session_id"}))));
    return out;
}

}  // namespace klv::ai_control::tools
