// send_input: the agent's keystrokes into a terminal. Every line the input would submit is
// replayed first over what the agent typed before, so the permit step sees the whole line that
// runs, or knows that it cannot be known.
#include "ai/control/tools/terminal_input.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ai/control/control.hpp"
#include "ai/control/tools/gate.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/risk.hpp"
#include "audit_log/outcome.hpp"
#include "base/utf8.hpp"
#include "store/domain_error/domain_error.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"
#include "terminal/screen/registry.hpp"
#include "terminal/shell_syntax/logical_line.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::ai_control {

using nlohmann::json;
using tools::Call;
using tools::CallResult;
using tools::Failure;
using tools::PendingLine;

namespace tools {

namespace {

// One decoded character of a text: its code point and its bytes.
struct Char {
    char32_t cp;
    std::string_view bytes;
};

template <class F>
void each_char(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const char32_t cp = utf8::decode_at(text, i, len);
        if (len == 0) len = 1;
        f(Char{cp, text.substr(i, len)});
        i += len;
    }
}

// The byte offsets at which the characters of the text begin.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> out;
    std::size_t at = 0;
    each_char(text, [&](Char c) {
        out.push_back(at);
        at += c.bytes.size();
    });
    return out;
}

void drop_last_char(std::string& text) {
    const auto starts = char_starts(text);
    if (!starts.empty()) text.resize(starts.back());
}

bool white_at(std::string_view text, std::size_t at) {
    std::size_t len = 0;
    return utf8::is_white_space(utf8::decode_at(text, at, len));
}

// Ctrl-W: trailing white space, then the word before it.
void drop_last_word(std::string& text) {
    const auto starts = char_starts(text);
    std::size_t n = starts.size();
    while (n > 0 && white_at(text, starts[n - 1]))
        --n;
    while (n > 0 && !white_at(text, starts[n - 1]))
        --n;
    // Everything up to and including the white space before the word stays.
    text.resize(n == 0 ? 0 : starts[n]);
}

void reset(PendingLine& line) {
    line.text.clear();
    line.opaque = false;
    line.earlier.clear();
}

// The physical lines submitted since the tracked line was last brought up to date, each with
// whether it can be known.
struct Batch {
    std::vector<std::pair<std::string, bool>> lines;
};

// The line goes to the shell; what it means is settled by `flush`.
void submit(PendingLine& line, Batch& batch) {
    const bool opaque = line.opaque || risk::expands_history(line.text);
    batch.lines.emplace_back(std::move(line.text), opaque);
    line.text.clear();
    line.opaque = false;
}

// What the shell runs is the whole command it has collected, so that is what is submitted: the
// held lines and the batch are read once, and each command they complete is one submitted line.
// A command still incomplete is submitted as far as it goes (judged before anything of it is
// written) and stays held, unknowable once it grows beyond the cap. With `end_of_input` (Ctrl-D)
// the shell runs what it holds.
void flush(PendingLine& line, Batch& batch, std::vector<PendingLine>& submitted,
           bool end_of_input = false) {
    if (batch.lines.empty()) {
        if (end_of_input && !line.earlier.empty()) {
            submitted.push_back({line.earlier, line.opaque, {}});
            reset(line);
        }
        return;
    }
    std::string all = line.earlier;
    for (std::size_t k = 0; k < batch.lines.size(); ++k) {
        if (k > 0) all += '\n';
        all += batch.lines[k].first;
    }
    const auto read = shell_syntax::read_logical_line(all);
    std::size_t start = 0, pos = line.earlier.size(), next_point = 0;
    bool opaque = false;
    for (std::size_t k = 0; k < batch.lines.size(); ++k) {
        const std::size_t end = pos + batch.lines[k].first.size();
        opaque = opaque || batch.lines[k].second;
        while (next_point < read.complete_at.size() && read.complete_at[next_point] <= end)
            ++next_point;
        const bool last = k + 1 == batch.lines.size();
        const bool complete =
            last ? (read.complete || end_of_input)
                 : next_point < read.complete_at.size() && read.complete_at[next_point] == end + 1;
        if (complete) {
            submitted.push_back({all.substr(start, end - start), opaque, {}});
            start = end + 1;
            opaque = false;
        }
        pos = end + 1;
    }
    batch.lines.clear();
    if (start >= all.size() + 1) {
        line.earlier.clear();
        return;
    }
    std::string held = all.substr(start);
    submitted.push_back({held, opaque, {}});
    if (held.size() > kMaxPendingBytes) {
        line.earlier.clear();
        line.opaque = true;
        return;
    }
    line.earlier = std::move(held) + '\n';
    line.opaque = line.opaque || opaque;
}

}  // namespace

bool at_password_prompt(std::string_view session_id) {
    const auto text = terminal::screen::screen_text(session_id);
    if (!text) return false;
    const std::string_view shown(*text);
    const std::size_t cut = shown.rfind('\n');
    return terminal_history::looks_like_password_prompt(
        cut == std::string_view::npos ? shown : shown.substr(cut + 1));
}

void PendingLine::tab() {
    opaque = true;
    if (text.size() <= kMaxPendingBytes) text += '\t';
}

Replayed PendingLine::apply(std::string_view input, std::optional<std::string_view> key,
                            bool press_enter) const {
    Replayed out{{}, *this};
    PendingLine& line = out.line;
    Batch batch;
    // Ctrl-C drops what the shell holds, after what it ran already is settled.
    auto interrupt = [&] {
        flush(line, batch, out.submitted);
        reset(line);
    };
    // Ctrl-D on an empty line ends the input: the shell runs what it holds.
    auto end_of_input = [&] { flush(line, batch, out.submitted, true); };
    each_char(input, [&](Char c) {
        switch (c.cp) {
            case 0x03:
                interrupt();
                return;
            case 0x08:
            case 0x7F:
                drop_last_char(line.text);
                return;
            case 0x09:
                line.tab();
                return;
            case 0x04:
                if (line.text.empty()) {
                    end_of_input();
                    return;
                }
                break;
            case 0x0A:
            case 0x0D:
            case 0x0F:
                submit(line, batch);
                return;
            case 0x15:
                line.text.clear();
                return;
            case 0x17:
                drop_last_word(line.text);
                return;
            default:
                break;
        }
        if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
            line.opaque = true;
        } else if (line.text.size() > kMaxPendingBytes) {
            line.opaque = true;
        } else {
            line.text += c.bytes;
        }
    });
    if (key) {
        const std::string_view k = *key;
        if (k == "up" || k == "down" || k == "left" || k == "right" || k == "escape")
            line.opaque = true;
        else if (k == "tab")
            line.tab();
        else if (k == "enter")
            submit(line, batch);
        else if (k == "backspace")
            drop_last_char(line.text);
        else if (k == "ctrl_c")
            interrupt();
        else if (k == "ctrl_d" && line.text.empty())
            end_of_input();
    }
    if (press_enter) submit(line, batch);
    flush(line, batch, out.submitted);
    return out;
}

std::optional<std::string> key_bytes(std::string_view key, bool application_cursor) {
    const char* arrow_lead = application_cursor ? "\x1bO" : "\x1b[";
    if (key == "enter") return std::string("\r");
    if (key == "tab") return std::string("\t");
    if (key == "escape") return std::string("\x1b");
    if (key == "backspace") return std::string("\x7f");
    if (key == "up") return std::string(arrow_lead) + 'A';
    if (key == "down") return std::string(arrow_lead) + 'B';
    if (key == "right") return std::string(arrow_lead) + 'C';
    if (key == "left") return std::string(arrow_lead) + 'D';
    if (key == "ctrl_c") return std::string("\x03");
    if (key == "ctrl_d") return std::string("\x04");
    if (key == "ctrl_z") return std::string("\x1a");
    if (key == "ctrl_l") return std::string("\x0c");
    return std::nullopt;
}

}  // namespace tools

namespace {

std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::size_t chars_in(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        std::size_t len = 0;
        (void)utf8::decode_at(text, i, len);
        i += len == 0 ? 1 : len;
    }
    return n;
}

}  // namespace

PendingLine AiControlServer::pending_line(std::string_view session_id) const {
    auto control = env_.control ? env_.control() : nullptr;
    if (!control) return {};
    auto stored = control->pending_line(session_id);
    if (!stored) return {};
    return {std::move(stored->text), stored->opaque, std::move(stored->earlier)};
}

CallResult AiControlServer::send_input(Call& call, const json& args) {
    auto session_id = tools::required_str(args, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto text_arg = tools::optional_str(args, "text");
    if (!text_arg) return std::unexpected(text_arg.error());
    auto key_arg = tools::optional_str(args, "key");
    if (!key_arg) return std::unexpected(key_arg.error());
    auto enter_arg = tools::optional_bool(args, "press_enter");
    if (!enter_arg) return std::unexpected(enter_arg.error());
    auto wait_arg = tools::optional_u64(args, "wait_ms");
    if (!wait_arg) return std::unexpected(wait_arg.error());

    const std::uint64_t wait_ms = std::min(wait_arg->value_or(1000), tools::kMaxWaitMs);
    const std::string text = text_arg->value_or("");
    const bool press_enter = enter_arg->value_or(false);
    const std::optional<std::string>& key = *key_arg;

    if (chars_in(text) > tools::kMaxInputChars)
        return std::unexpected(Failure::failed(
            fmt::format("text is limited to {} characters", tools::kMaxInputChars)));
    if (text.empty() && !key && !press_enter)
        return std::unexpected(Failure::failed("Nothing to send: give text, key or press_enter."));

    const auto found = terminal::screen::meta(*session_id);
    if (!found)
        return std::unexpected(Failure::failed(
            fmt::format("No terminal session {}. Call list_sessions to see open sessions.",
                        json_quoted(*session_id))));
    const terminal::screen::SessionMeta& meta = found->meta;
    call.session(meta);
    if (found->exited)
        return std::unexpected(
            Failure::failed(fmt::format("Session {} has exited; open a new one.", *session_id)));

    std::string key_seq;
    if (key) {
        auto bytes = tools::key_bytes(*key, terminal::screen::application_cursor(*session_id));
        if (!bytes) {
            std::string names;
            for (auto n : tools::kKeyNames) {
                if (!names.empty()) names += ", ";
                names += n;
            }
            return std::unexpected(Failure::failed(
                fmt::format("Unknown key {}. Use one of: {}", json_quoted(*key), names)));
        }
        key_seq = std::move(*bytes);
    }

    const std::string description = tools::describe_input(
        text, key ? std::optional<std::string_view>(*key) : std::nullopt, press_enter);
    const std::string label = tools::session_label(meta);
    // While the terminal asks for a password, what the agent types is that password: the
    // activity list, the approval and the audit name it only as such.
    const bool at_password_prompt = tools::at_password_prompt(*session_id);
    if (at_password_prompt) call.command.reset();
    const std::string named = at_password_prompt ? std::string(tools::kPasswordInput) : description;
    call.summary = fmt::format("Type into {}: {}", label, named);
    call.done = fmt::format("Typed into {}: {}", label, named);

    const PendingLine before = pending_line(*session_id);
    const tools::Replayed replayed =
        before.apply(text, key ? std::optional<std::string_view>(*key) : std::nullopt, press_enter);

    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    tools::GateFlags flags;
    for (const auto& line : replayed.submitted) {
        if (line.opaque || approval::is_destructive(line.text)) {
            flags.destructive = true;
            break;
        }
    }
    flags.production = meta.is_production();
    flags.agent_session = (*control)->is_agent_session(*session_id);
    flags.local_terminal = meta.kind == terminal::screen::SessionKind::local;

    if (auto ok = permit(
            call, flags,
            [&](std::vector<approval::Reason> reasons) {
                return approval::ApprovalAsk{
                    .title = fmt::format("Type into {}", label),
                    .detail = at_password_prompt
                                  ? named
                                  : tools::approval_detail(
                                        description, before.earlier.size() + before.text.size(),
                                        replayed.submitted),
                    .reasons = std::move(reasons),
                    .server_id = meta.server_id,
                    .server_name = meta.server_name,
                    .environment = meta.environment,
                    .command = at_password_prompt ? std::nullopt
                                                  : tools::typed_command(text, replayed.submitted),
                    .action = approval::ApprovalAction::send_input};
            });
        !ok)
        return std::unexpected(ok.error());

    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAiControlInput)
                     .with_detail(fmt::format("{} session {}",
                                              flags.local_terminal ? "local" : "ssh", *session_id));
    if (meta.server_id) (void)std::move(event).with_server(*meta.server_id);
    if (at_password_prompt)
        (void)std::move(event).with_target(tools::kPasswordInput);
    else if (!text.empty())
        event.set_command(text);
    else
        (void)std::move(event).with_target(description);

    std::expected<void, DomainError> written;
    {
        // The keystrokes may hold a password the agent was given: no copy outlives the write.
        std::optional<std::string> bytes = text + key_seq + (press_enter ? "\r" : "");
        const vault_crypto::WipeOnExit wipe(bytes);
        auto pty = env_.pty ? env_.pty() : nullptr;
        if (!pty) {
            written = std::unexpected(DomainError::remote("no such pty session"));
        } else if (auto status = pty->write(*session_id, *bytes); !status) {
            written = std::unexpected(DomainError::remote(status.error().message()));
        }
    }
    // Text typed at a password prompt goes to the program that asked, not to the shell's line:
    // it never joins the line kept for judging later input (nor its approval cards).
    const PendingLine& kept = at_password_prompt ? before : replayed.line;
    if (written) (*control)->store_pending_line(*session_id, kept.text, kept.opaque, kept.earlier);
    if (auto observed = audit_log::observe(std::move(event), std::move(written)); !observed)
        return std::unexpected(tools::failure(observed.error()));

    if (wait_ms > 0) (*control)->clock().sleep_for(std::chrono::milliseconds(wait_ms));
    auto shown = terminal::screen::screen_text(*session_id);
    return fmt::format("Sent. Screen of {} now:\n{}", *session_id,
                       tools::or_empty(shown.value_or(std::string())));
}

}  // namespace klv::ai_control
