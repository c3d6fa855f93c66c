#include "ai/control/tools/server.hpp"

#include <atomic>

#include <fmt/format.h>

#include "ai/control/control.hpp"
#include "ai/control/tools/catalogue.hpp"
#include "ai/control/tools/server_info.hpp"
#include "ai/mcp/protocol/messages.hpp"
#include "app/startup_report/startup_report.hpp"

namespace klv::ai_control {

using nlohmann::json;
using tools::Call;
using tools::CallResult;
using tools::Failure;

json AiControlServer::initialize(const json& params) {
    if (auto control = env_.control ? env_.control() : nullptr) {
        const auto client = tools::client_info(params);
        control->note_client(client.label, client.version);
    }
    return tools::initialize_result(params);
}

std::pair<json, std::optional<mcp_server::RpcError>> AiControlServer::request(
    std::string_view method, const json& params, const json& client) {
    auto not_found = [&] {
        return std::pair{json(), std::optional<mcp_server::RpcError>(mcp_server::RpcError{
                                     mcp_protocol::kMethodNotFound, std::string(method)})};
    };
    if (method == "tools/list") {
        json list = json::array();
        for (auto& t : tools::tool_definitions())
            list.push_back(std::move(t));
        return {json{{"tools", std::move(list)}}, std::nullopt};
    }
    if (method == "ping") {
        const std::string requested = client.is_object() && client.contains("protocolVersion") &&
                                              client["protocolVersion"].is_string()
                                          ? client["protocolVersion"].get<std::string>()
                                          : std::string();
        if (tools::request_revision(params, requested) >= tools::kNewestRevision)
            return not_found();
        return {json::object(), std::nullopt};
    }
    if (method == "server/discover") return {tools::discover_result(), std::nullopt};
    if (method == "completion/complete")
        return {json{{"completion", {{"values", json::array()}}}}, std::nullopt};
    if (method == "prompts/list") return {json{{"prompts", json::array()}}, std::nullopt};
    if (method == "resources/list") return {json{{"resources", json::array()}}, std::nullopt};
    if (method == "resources/templates/list")
        return {json{{"resourceTemplates", json::array()}}, std::nullopt};
    return not_found();
}

std::optional<std::string> AiControlServer::gate() const {
    if (env_.started && !env_.started()) return std::string(tools::kStillStarting);
    auto control = env_.control ? env_.control() : nullptr;
    if (env_.locked && env_.locked()) {
        if (control) control->end_full_access("workspace locked");
        return std::string(kLockedText);
    }
    if (!control) return std::string(tools::kStillStarting);
    if (!control->config().enabled) return std::string(kTurnedOffText);
    return std::nullopt;
}

json AiControlServer::run(std::string_view tool, const json& args, std::stop_token cancel,
                          mcp_server::ProgressSink progress) {
    // One warning per burst: set by the first refusal, cleared by the next call that runs.
    static std::atomic<bool> warned{false};
    auto slot = tools::CallSlot::take();
    if (!slot) {
        if (!warned.exchange(true))
            startup_report::warn(
                fmt::format("AI Control: more than {} tool calls at once; further ones are refused",
                            tools::kMaxCallsInFlight));
        return tools::answer(std::unexpected(Failure::failed(std::string(tools::kTooManyCalls))));
    }
    warned.store(false);
    const json arguments = args.is_object() ? args : json::object();
    Call call = tools::make_call(tool, arguments, std::move(cancel));
    (void)progress;
    std::shared_ptr<AiControl> control = env_.control ? env_.control() : nullptr;
    tools::DispatchHooks hooks;
    hooks.gate = [this](const Call&) { return gate(); };
    hooks.control = [&control]() -> AiControl* { return control.get(); };
    hooks.body = [this](Call& c, const json& a) -> std::optional<CallResult> {
        if (env_.body)
            if (auto r = env_.body(c, a)) return r;
        return CallResult(std::unexpected(
            Failure::failed(fmt::format("{} is not available in this build yet.", c.tool))));
    };
    CallResult result;
    try {
        result = tools::dispatch(call, arguments, hooks);
    } catch (const std::exception& e) {
        result = std::unexpected(Failure::failed(fmt::format("internal error: {}", e.what())));
    }
    if (control) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             control->clock().wall_now().time_since_epoch())
                             .count();
        control->record(call.entry(result, now));
    }
    return tools::answer(result);
}

json AiControlServer::call_tool(const json& params, std::stop_token cancel,
                                mcp_server::ProgressSink progress) {
    const std::string name =
        params.is_object() && params.contains("name") && params["name"].is_string()
            ? params["name"].get<std::string>()
            : std::string();
    const json args = params.is_object() ? params.value("arguments", json::object()) : json();
    return run(name, args, std::move(cancel), std::move(progress));
}

namespace tools {

namespace {

class Service final : public server::McpService {
  public:
    explicit Service(ServerEnvironment env)
        : sessions_([env] { return std::make_unique<AiControlServer>(env); }) {}

    server::Response handle(const server::Request& request) override {
        auto res = sessions_.handle({request.method, request.headers, request.body});
        return {res.status, std::move(res.headers), std::move(res.body)};
    }

    // A tool call may wait for the operator; everything else is answered at once.
    bool runs_long(const server::Request& request) const override {
        if (request.method != "POST" || request.body.find("tools/call") == std::string::npos)
            return false;
        auto m = mcp_protocol::read_message(request.body);
        return m && m->kind == mcp_protocol::Kind::request && m->method == "tools/call";
    }

  private:
    mcp_server::Sessions sessions_;
};

}  // namespace

std::shared_ptr<server::McpService> mcp_service(ServerEnvironment env) {
    return std::make_shared<Service>(std::move(env));
}

}  // namespace tools
}  // namespace klv::ai_control
