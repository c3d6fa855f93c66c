#include "ai/control/tools/server.hpp"

#include <atomic>

#include <fmt/format.h>

#include "ai/control/control.hpp"
#include "ai/control/tools/catalogue.hpp"
#include "ai/control/tools/server_info.hpp"
#include "ai/mcp/protocol/messages.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/writer.hpp"
#include "base/utf8.hpp"

namespace klv::ai_control {

using nlohmann::json;
using tools::Call;
using tools::CallResult;
using tools::Failure;

namespace {

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        (void)utf8::decode_at(text, i, len);
        i += len == 0 ? 1 : len;
        ++n;
    }
    return n;
}

}  // namespace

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
    if (progress) call.progress = tools::Progress{json(), std::move(progress)};
    std::shared_ptr<AiControl> control = env_.control ? env_.control() : nullptr;
    tools::DispatchHooks hooks;
    hooks.gate = [this](const Call&) { return gate(); };
    hooks.control = [&control]() -> AiControl* { return control.get(); };
    hooks.blocked = [this](const Call& c, Capability capability) { return blocked(c, capability); };
    hooks.body = [this](Call& c, const json& a) -> std::optional<CallResult> {
        if (env_.body)
            if (auto r = env_.body(c, a)) return r;
        if (c.tool == "list_servers") return list_servers(c);
        if (c.tool == "list_sessions") return list_sessions(c);
        if (c.tool == "read_screen") return read_screen(c, a);
        if (c.tool == "send_input") return send_input(c, a);
        if (c.tool == "open_ssh_session") return open_ssh_session(c, a);
        if (c.tool == "open_local_terminal") return open_local_terminal(c, a);
        if (c.tool == "close_session") return close_session(c, a);
        if (c.tool == "run_command") return run_command(c, a);
        if (c.tool == "sftp_list") return sftp_list(c, a);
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

std::expected<std::shared_ptr<AiControl>, Failure> AiControlServer::control() const {
    auto control = env_.control ? env_.control() : nullptr;
    if (!control) return std::unexpected(Failure::failed(std::string(tools::kStillStarting)));
    return control;
}

Failure AiControlServer::blocked(const Call& call, Capability capability) {
    audit_log::writer::emit(tools::blocked_event(call, capability));
    return Failure{tools::blocked_text(capability), tools::Outcome::blocked};
}

std::expected<void, Failure> AiControlServer::permit(
    Call& call, const tools::GateFlags& flags,
    const std::function<approval::ApprovalAsk(std::vector<approval::Reason>)>& ask) {
    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    const Permissions permissions = (*control)->permissions();
    const auto verdict = tools::gate_for(call.tool, permissions, flags);
    if (!verdict)
        return std::unexpected(Failure::failed(fmt::format("Unknown tool: {}", call.tool)));
    switch (verdict->verdict.kind) {
        case approval::Verdict::Kind::allow:
            return {};
        case approval::Verdict::Kind::deny:
            return std::unexpected(blocked(call, verdict->capability));
        case approval::Verdict::Kind::ask:
            break;
    }
    return approve(call, ask(verdict->verdict.reasons));
}

std::expected<void, Failure> AiControlServer::approve(Call& call, approval::ApprovalAsk ask) {
    const auto shown = approval::displayable_detail(ask.detail);
    if (const auto* visible = std::get_if<std::size_t>(&shown))
        return std::unexpected(
            Failure::denied(tools::too_long_text(char_count(ask.detail), *visible)));
    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    AiControl& ai = **control;
    // While full access is on nothing is queued, so the bound does not apply.
    if (!ai.approvals().full_access() && ai.approvals().full())
        return std::unexpected(Failure::denied(std::string(tools::kTooManyWaiting)));

    // The stop signal: the request's own cancellation, the halt of every call, and the gate
    // checked again on each poll of the wait.
    std::stop_source stop;
    std::stop_callback on_cancel(call.cancel, [&stop] { stop.request_stop(); });
    std::stop_callback on_halt(ai.halt_token(), [&stop] { stop.request_stop(); });
    std::uint64_t reported = 0;
    auto tick = [&](clock::Mono::duration waited) {
        if (call.progress && call.progress->send) {
            const auto due = static_cast<std::uint64_t>(waited / tools::kProgressEvery);
            while (reported < due) {
                ++reported;
                try {
                    call.progress->send(static_cast<double>(reported), std::nullopt,
                                        tools::kWaitingProgress);
                } catch (...) {
                    // A client that cannot hear progress still gets its answer.
                }
            }
        }
        if (gate()) stop.request_stop();
    };
    const auto decision = ai.approvals().ask(ai.approval_hooks(), ask, stop.get_token(), tick);
    switch (decision) {
        case approval::Decision::approved:
            // The operator's yes does not override a lock or a switch turned off meanwhile.
            if (auto refusal = gate()) return std::unexpected(Failure::failed(*refusal));
            return {};
        case approval::Decision::declined:
            // Switching off declines every waiting request before it halts the calls: the agent
            // learns that AI Control went off, not that the operator said no.
            if (auto refusal = gate()) return std::unexpected(Failure::failed(*refusal));
            return std::unexpected(Failure::denied(std::string(tools::kDeclinedText)));
        case approval::Decision::timed_out:
            return std::unexpected(Failure::denied(std::string(tools::kTimedOutText)));
        case approval::Decision::cancelled:
            if (auto refusal = gate()) return std::unexpected(Failure::failed(*refusal));
            return std::unexpected(Failure::denied(std::string(tools::kCancelledText)));
    }
    return std::unexpected(Failure::denied(std::string(tools::kDeclinedText)));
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

    server::Response handle_long(const server::Request& request, std::stop_token closed,
                                 const server::Stream& stream) override {
        const mcp_server::EventSink sink{
            .open = [&](const mcp_server::Headers& headers) { stream.open(200, headers); },
            .event = [&](std::string text) { stream.piece(std::move(text)); }};
        auto res = sessions_.handle({request.method, request.headers, request.body},
                                    std::move(closed), &sink);
        return {res.status, std::move(res.headers), std::move(res.body), res.streamed};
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
