#include "runbooks/substitution.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "os/shell.hpp"
#include "runbooks/placeholder_scan.hpp"
#include "runbooks/variables.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runbooks {
namespace {

using models::VariableKind;

constexpr std::string_view kClose = "}}";

struct Form {
    std::string_view open;
    std::string_view noun;
    bool snippet;
};

constexpr Form kRunbook{"{{", "runbook variable", false};
constexpr Form kSnippet{"{{?", "snippet value", true};

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool snippet_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("._-/:@%+=,~").find(c) != std::string_view::npos;
}

DomainError refuse(std::string field, std::string_view message) {
    return DomainError::validation(std::move(field), message);
}

std::string context_message(PlaceholderContext context, const Form& form, std::string_view shown) {
    switch (context) {
        case PlaceholderContext::Quoted:
            return fmt::format(
                "{} {} must not be placed inside quotes or backticks; values are quoted "
                "automatically, so use a bare {}",
                form.noun, shown, shown);
        case PlaceholderContext::AfterDollar:
            return fmt::format(
                "{} {} must not come right after a $, which would read its quotes as $'...' "
                "escapes; values are quoted automatically, so use a bare {}",
                form.noun, shown, shown);
        case PlaceholderContext::Unquotable:
            return fmt::format(
                "{} {} must not be placed in a # comment or a here-document body, where its value "
                "cannot be quoted; pass it as a command argument instead",
                form.noun, shown);
        case PlaceholderContext::Evaluated:
            return fmt::format(
                "{} {} must not be placed in arithmetic, a ${{...}} expansion, an array "
                "subscript, a [[ ]] number test or a -v test, where the shell evaluates its value "
                "even when quoted; pass it as a command argument instead",
                form.noun, shown);
        case PlaceholderContext::AmbiguousQuoting:
            return fmt::format(
                "{} {} must not come after quoting that shells read differently: a \\' at the end "
                "of single quotes (an escaped quote to fish) or a ' inside a double-quoted "
                "${{...}} (a literal to dash); rewrite that quoting or put {} before it",
                form.noun, shown, shown);
        case PlaceholderContext::Bare:
            break;
    }
    return {};
}

template <class Out>
std::expected<std::vector<std::string>, DomainError> render(std::string_view templ,
                                                            const Values& values, const Form& form,
                                                            Out& out) {
    std::vector<shell_context::Span> spans;
    for (std::size_t from = 0;;) {
        const auto open = templ.find(form.open, from);
        if (open == std::string_view::npos) break;
        const auto close = templ.find(kClose, open + form.open.size());
        if (close == std::string_view::npos)
            return std::unexpected(refuse(
                "command", fmt::format("{} placeholder is missing a closing }}}}", form.noun)));
        spans.emplace_back(open, close + kClose.size());
        from = close + kClose.size();
    }
    const auto contexts = placeholder_contexts(templ, spans);

    std::set<std::string> unresolved;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto [start, end] = spans[i];
        const std::string_view inner =
            templ.substr(start + form.open.size(), end - start - form.open.size() - kClose.size());
        std::string_view name = inner;
        std::optional<std::string_view> fallback;
        if (form.snippet) {
            if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
                name = inner.substr(0, colon);
                fallback = trim_blanks(inner.substr(colon + 1));
            }
        }
        name = trim_blanks(name);
        if (!valid_variable_name(name))
            return std::unexpected(
                refuse("command",
                       fmt::format("{}s must use letters, numbers, or underscore inside {}...}}}}",
                                   form.noun, form.open)));
        // How the placeholder is shown in a refusal; only a refusal spells it out.
        auto shown_name = [&] { return fmt::format("{}{}}}}}", form.open, name); };
        const PlaceholderContext context =
            i < contexts.size() ? contexts[i] : PlaceholderContext::Quoted;
        if (context != PlaceholderContext::Bare)
            return std::unexpected(refuse("command", context_message(context, form, shown_name())));

        out.append(templ.substr(copied, start - copied));
        copied = end;
        std::optional<std::string_view> chosen;
        bool from_template = false;
        if (auto it = values.find(std::string(name)); it != values.end() && !it->second.empty()) {
            chosen = it->second;
        } else if (fallback && !fallback->empty()) {
            chosen = *fallback;
            from_template = true;
        }
        if (!chosen) {
            out.append(templ.substr(start, end - start));
            unresolved.emplace(name);
            continue;
        }
        if (form.snippet && !std::all_of(chosen->begin(), chosen->end(), snippet_char)) {
            if (from_template)
                return std::unexpected(refuse(
                    "command",
                    fmt::format("the default of {} may only contain ASCII letters, digits and . _ "
                                "- / : @ % + = , ~ (no spaces, quotes, $, brackets or other shell "
                                "characters); change it in the snippet",
                                shown_name())));
            return std::unexpected(refuse(
                "variables",
                fmt::format("{} {} may only contain ASCII letters, digits and . _ - / : @ % + = , "
                            "~ (no spaces, quotes, $, brackets or other shell characters)",
                            form.noun, name)));
        }
        if (runbook_variables::has_control(*chosen))
            return std::unexpected(refuse(
                "variables", fmt::format("{} {} must not contain line breaks or other control "
                                         "characters",
                                         form.noun, name)));
        shell::append_for_any_shell(out, *chosen);
    }
    out.append(templ.substr(copied));
    return std::vector<std::string>(unresolved.begin(), unresolved.end());
}

bool is_secret(const models::RunbookSpec& spec, const std::string& name) {
    const auto it = spec.variable_types.find(name);
    return it != spec.variable_types.end() && it->second.type == VariableKind::secret;
}

}  // namespace

std::expected<Rendering, DomainError> substitute_with(std::string_view templ, const Values& values,
                                                      bool snippet_form) {
    Rendering rendering;
    auto unresolved = render(templ, values, snippet_form ? kSnippet : kRunbook, rendering.command);
    if (!unresolved) return std::unexpected(std::move(unresolved.error()));
    rendering.unresolved = std::move(*unresolved);
    return rendering;
}

std::vector<std::string> placeholder_names(std::string_view templ) {
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
        const auto open = templ.find("{{", from);
        if (open == std::string_view::npos) break;
        const auto close = templ.find(kClose, open + 2);
        if (close == std::string_view::npos) break;
        const auto name = trim_blanks(templ.substr(open + 2, close - open - 2));
        if (valid_variable_name(name)) names.emplace_back(name);
        from = close + kClose.size();
    }
    return names;
}

models::RunbookSpec with_placeholders_declared(models::RunbookSpec spec) {
    auto declare = [&spec](std::string_view templ) {
        for (auto& name : placeholder_names(templ))
            spec.variables.try_emplace(std::move(name));
    };
    for (const auto& step : spec.steps) {
        declare(step.command);
        if (step.rollback) declare(*step.rollback);
    }
    return spec;
}

Values shown_values(const models::RunbookSpec& spec, const Values& values) {
    Values shown = values;
    for (const auto& [name, typed] : spec.variable_types) {
        if (typed.type != VariableKind::secret) continue;
        auto it = shown.find(name);
        if (it == shown.end() || it->second.empty()) continue;
        it->second = fmt::format("<secret:{}>", it->second);
    }
    return shown;
}

bool uses_secrets(const models::RunbookSpec& spec) {
    return std::any_of(spec.variable_types.begin(), spec.variable_types.end(),
                       [](const auto& entry) { return entry.second.type == VariableKind::secret; });
}

std::expected<std::optional<vault_crypto::SecretString>, DomainError> command_to_run(
    const models::RunbookSpec& spec, const Values& run_values, std::size_t index, bool rollback,
    const vault::platform::SecretReader& read) {
    if (index >= spec.steps.size()) return std::nullopt;
    const auto& step = spec.steps[index];
    std::string_view templ = step.command;
    if (rollback) templ = step.rollback ? std::string_view(*step.rollback) : std::string_view();
    std::set<std::string> secrets;
    for (auto& name : placeholder_names(templ))
        if (is_secret(spec, name)) secrets.insert(std::move(name));
    if (secrets.empty()) return std::nullopt;

    Values values = shown_values(spec, run_values);
    // The secrets put into `values` are wiped however this ends.
    struct WipeSecrets {
        Values& values;
        const std::set<std::string>& names;
        ~WipeSecrets() {
            for (const auto& name : names)
                if (auto it = values.find(name); it != values.end())
                    vault_crypto::wipe(it->second.data(), it->second.size());
        }
    } wipe_secrets{values, secrets};

    for (const auto& name : secrets) {
        const auto given = run_values.find(name);
        const std::string s = given == run_values.end() ? std::string() : given->second;
        auto secret = read(fmt::format("{}{}", kSecretPrefix, s));
        if (!secret)
            return std::unexpected(
                refuse("variables", fmt::format("could not read the runbook secret {} from the OS "
                                                "keyring: {}",
                                                s, secret.error().display())));
        vault_crypto::WipeOnExit wipe_read(*secret);
        if (!*secret)
            return std::unexpected(refuse(
                "variables", fmt::format("the runbook secret {} is not stored on this device; set "
                                         "it next to the variable",
                                         s)));
        if (auto refused = runbook_variables::check_secret(**secret))
            return std::unexpected(refuse(
                "variables", fmt::format("runbook secret {}: {}; set it again", s, *refused)));
        redaction::register_secret(**secret);
        auto& slot = values[name];
        vault_crypto::wipe(slot.data(), slot.size());
        slot.assign(**secret);
    }

    vault_crypto::SecretString command;
    command.reserve(templ.size() + 64);
    auto rendered = render(templ, values, kRunbook, command);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    return std::optional<vault_crypto::SecretString>(std::move(command));
}

std::optional<DomainError> validate_snippet_template(std::string_view templ) {
    auto rendered = substitute_with(templ, {}, true);
    if (!rendered) return std::move(rendered.error());
    return std::nullopt;
}

}  // namespace klv::runbooks
