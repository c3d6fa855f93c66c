#include "runbooks/variables.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "runbooks/text_memo.hpp"

namespace klv::runbook_variables {
namespace {

using models::VariableKind;

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_max_mem(kPatternMemory);
    return options;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<std::int64_t> canonical_integer(std::string_view value) {
    std::int64_t n = 0;
    const char* end = value.data() + value.size();
    auto [at, ec] = std::from_chars(value.data(), end, n);
    if (ec != std::errc() || at != end) return std::nullopt;
    if (fmt::format("{}", n) != value) return std::nullopt;
    return n;
}

}  // namespace

namespace {

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_new(std::string_view pattern) {
    const RE2::Options options = pattern_options();
    {
        RE2 as_written(re2::StringPiece(pattern.data(), pattern.size()), options);
        if (!as_written.ok()) return std::unexpected(as_written.error());
    }
    auto whole = std::make_shared<const RE2>(fmt::format("\\A(?:{})\\z", pattern), options);
    if (!whole->ok()) return std::unexpected(whole->error());
    return whole;
}

}  // namespace

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_pattern(
    std::string_view pattern) {
    // Each preview checks every declared pattern and the values and defaults it must match;
    // a compiled RE2 is only read from then on, by any thread (runbooks/text_memo.hpp). Few
    // are kept: each may hold up to kPatternMemory.
    static runbooks::TextMemo<std::expected<std::shared_ptr<const re2::RE2>, std::string>> compiled(
        128, std::size_t{1} << 20);
    return compiled.get(pattern, compile_new);
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        std::size_t length = 1;
        utf8::decode_at(text, i, length);
        i += std::max<std::size_t>(length, 1);
    }
    return count;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t c = utf8::decode_at(text, i, length);
        if (is_control(c)) return true;
        i += std::max<std::size_t>(length, 1);
    }
    return false;
}

std::optional<std::string> check_value(std::string_view name, const models::VariableSpec& spec,
                                       std::string_view value) {
    switch (spec.type) {
        case VariableKind::string:
            if (spec.max_length && code_points(value) > *spec.max_length)
                return fmt::format("{} must be at most {} characters long", name, *spec.max_length);
            if (spec.pattern) {
                auto compiled = compile_pattern(*spec.pattern);
                if (!compiled) return fmt::format("{} has an invalid pattern", name);
                if (!RE2::FullMatch(re2::StringPiece(value.data(), value.size()), **compiled))
                    return fmt::format("{} must match the pattern {}", name, *spec.pattern);
            }
            return std::nullopt;
        case VariableKind::integer: {
            const auto n = canonical_integer(value);
            if (!n) return fmt::format("{} must be a whole number such as 8 or -3", name);
            if (spec.min && *n < *spec.min)
                return fmt::format("{} must be at least {}", name, *spec.min);
            if (spec.max && *n > *spec.max)
                return fmt::format("{} must be at most {}", name, *spec.max);
            return std::nullopt;
        }
        case VariableKind::enum_: {
            const auto& options = spec.options;
            if (options && std::find(options->begin(), options->end(), value) != options->end())
                return std::nullopt;
            return fmt::format("{} must be one of: {}", name,
                               options ? fmt::format("{}", fmt::join(*options, ", ")) : "");
        }
        case VariableKind::boolean:
            if (value == "true" || value == "false") return std::nullopt;
            return fmt::format("{} must be true or false", name);
        case VariableKind::host:
            return std::nullopt;
        case VariableKind::secret:
            if (valid_secret_name(value)) return std::nullopt;
            return fmt::format("{} must name a runbook secret: 1 to 64 letters, digits, . _ or -",
                               name);
    }
    return std::nullopt;
}

bool valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::string> check_secret(std::string_view value) {
    if (value.size() < 4)
        return "a runbook secret needs at least 4 characters, so it can be hidden in output";
    if (value.size() > 4096) return "a runbook secret is limited to 4096 bytes";
    if (has_control(value))
        return "a runbook secret must not contain line breaks or other control characters";
    return std::nullopt;
}

}  // namespace klv::runbook_variables

namespace klv::runbooks {

bool valid_variable_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

}  // namespace klv::runbooks
