#pragma once
// The one place where values enter commands: runbook step and rollback commands ("{{name}}") and
// command snippets ("{{?name}}", "{{?name:default}}") are rendered here. Every value goes in as
// one single-quoted word that every common shell reads the same way; a placeholder that stands
// where quoting cannot protect the value (inside quotes, after a "$", in a comment or
// here-document body, where the shell evaluates text, after quoting shells read differently) is
// refused, whether it has a value or not.
//
// A runbook secret variable's value is the name of a secret kept in the OS keyring under
// kSecretPrefix + name. Shown commands carry "<secret:name>" in its place; only command_to_run
// reads the secret, registers it with the redactor before the command exists, and returns that
// command in a buffer that is wiped when it is dropped.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/runbook.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/keyring/keyring.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::runbooks {

inline constexpr std::string_view kSecretPrefix = "runbook-secret::";

using Values = std::map<std::string, std::string>;

struct Rendering {
    std::string command;
    std::vector<std::string> unresolved;  // names without a value, once each, in byte order
};

// Renders `templ` with `values` (an empty value counts as none), in the snippet form when
// `snippet_form` is set, else in the runbook form. A placeholder without a value stays as written.
std::expected<Rendering, DomainError> substitute_with(std::string_view templ, const Values& values,
                                                      bool snippet_form);

// The valid runbook-form names of the template, in order of appearance, repeats kept. An
// unclosed placeholder ends the list.
std::vector<std::string> placeholder_names(std::string_view templ);

// The spec with every name its commands and rollbacks use added to `variables` (empty default);
// declared defaults are kept.
models::RunbookSpec with_placeholders_declared(models::RunbookSpec spec);

// The values with each non-empty value of a typed secret variable shown as "<secret:value>".
Values shown_values(const models::RunbookSpec& spec, const Values& values);

// True when the runbook declares a typed secret variable.
bool uses_secrets(const models::RunbookSpec& spec);

// The command of step `index` (its rollback with `rollback` set) as it is sent, with the runbook
// secrets it uses read through `read` from kSecretPrefix + the variable's run value. Nothing when
// the index is past the last step or the template uses no secret variable: the shown command is
// then the command to send.
std::expected<std::optional<vault_crypto::SecretString>, DomainError> command_to_run(
    const models::RunbookSpec& spec, const Values& run_values, std::size_t index, bool rollback,
    const vault::platform::SecretReader& read);

// The error substitute_with gives for the template in the snippet form with no values, or nothing.
std::optional<DomainError> validate_snippet_template(std::string_view templ);

}  // namespace klv::runbooks
