#include "runbooks/snippet_template.hpp"

namespace klv::commands::experience {

std::expected<Rendering, DomainError> substitute_with(std::string_view templ,
                                                      const std::map<std::string, std::string>&,
                                                      bool snippet_form) {
    // Without the engine no placeholder can be rendered safely in any form; a template without
    // one renders as itself.
    const bool holds_placeholder = snippet_form ? templ.find("{{?") != std::string_view::npos
                                                : templ.find("{{") != std::string_view::npos;
    if (holds_placeholder)
        return std::unexpected(DomainError::validation("command", kNoEngineMessage));
    return Rendering{std::string(templ), {}};
}

std::optional<DomainError> validate_snippet_template(std::string_view templ) {
    auto rendered = substitute_with(templ, {}, true);
    if (!rendered) return rendered.error();
    return std::nullopt;
}

}  // namespace klv::commands::experience
