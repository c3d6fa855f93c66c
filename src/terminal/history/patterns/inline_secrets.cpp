// The patterns that recognise secrets typed inline in a command line (password options,
// authorisation headers, credentials in URLs, token formats). They are matched with PCRE2 in
// UTF and Unicode-property mode, so that \w, \s and \b follow Unicode.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "terminal/history/patterns/inline_secrets.hpp"

#include "base/panic.hpp"

namespace klv::terminal_history {

namespace {

constexpr std::array<std::string_view, kInlineSecretPatternCount> kPatterns = {
    R"((?i)(pass(word|wd|phrase)?|pwd|token|secret|api[_-]?key|access[_-]?key|private[_-]?key|credentials?)[a-z0-9_-]*\s*=\s*[^\s=])",
    R"((?i)--(pass(word|wd|phrase)?|token|secret|api[_-]?key|auth[a-z0-9_-]*)(\s+|=)[^\s-])",
    R"(\b(sshpass|mysql|mariadb|mysqldump|mysqladmin|docker\s+login|podman\s+login)\b.*\s-p(\s+|=)?[^\s-])",
    R"((?i)authorization\s*:\s*\S)",
    R"((?i)\bbearer\s+\S)",
    R"(://[^/\s:@]+:[^/\s@]+@)",
    R"((\s-u\s*|\s--user(\s+|=))['"]?[^\s:'"]+:[^\s'"]+)",
    R"((?i)\bidentified\s+(with\s+\S+\s+)?by\s+\S)",
    R"((?i)\bset\s+password\b)",
    R"((?i)\bwith\s+(encrypted\s+)?password\s+\S)",
    R"((?i)password\s*[:'"])",
    R"((?i)\bpassword\s+['"])",
    R"((?:^|[;&\n])[^;&\n]*\|\s*(?:sudo\b[^|;&\n]*\s(?:-[A-Za-z]*S\b|--stdin\b)|chpasswd\b|passwd\b|mysql\b|psql\b|su\b|ssh\b))",
    R"(<<)",
    R"((?i)\bX-[A-Za-z-]*(key|token|auth)[A-Za-z-]*\s*:)",
    R"((?i)\bcookie\s*:)",
    R"(\bredis-cli\b.*\s-a)",
    R"(\b(mongo|mongosh)\b.*\s-p)",
    R"(\b(7z|7za|7zr|unrar)\b.*\s-p)",
    R"(\b(un)?zip\b.*\s-P)",
    R"(\bsqlcmd\b.*\s-P)",
    R"(\bsmbclient\b.*\s-U\s*\S+%)",
    R"((?i)\bnet\s+use\b.*\s/user:)",
    R"(\bopenssl\b.*\s-(k|pass\w*)\b)",
    R"(\bssh-keygen\b.*\s-N)",
    R"((?i)--(http|ftp|proxy)-pass(word|wd)?(=|\s))",
    R"(\bhtpasswd\b.*\s-[A-Za-z]*b)",
    R"((?i)\baws\s+configure\s+set\s+\S*secret)",
    R"((?i)\bexport\s+\w*(token|secret|password|key)\w*)",
    "",  // the free-form token prefixes, see kTokenPattern
    R"(\bAKIA[A-Z0-9]{16}\b)",
    R"(\bsk-[A-Za-z0-9]{20,})",
    R"(\beyJ[A-Za-z0-9_-]{10,}\.)",
    R"(-----BEGIN [A-Z ]*PRIVATE KEY)",
    R"((?i)https?://[^/\s@]+@)",
};

// Where the inline table holds the alternation of the free-form token prefixes.
constexpr std::size_t kTokenPattern = 29;

std::string free_form_prefixes() {
    std::string out = "(";
    for (std::size_t i = 0; i < kFreeFormTokenPrefixes; ++i) {
        if (i > 0) out += '|';
        out += kTokenPrefixes.at(i);  // none holds a pattern metacharacter
    }
    return out + ")";
}

const std::vector<std::string>& sources() {
    static const std::vector<std::string>* s = [] {
        auto* out = new std::vector<std::string>(kPatterns.begin(), kPatterns.end());
        (*out)[kTokenPattern] = "\\b" + free_form_prefixes();
        return out;
    }();
    return *s;
}

const std::vector<std::string>& key_material_sources() {
    static const std::vector<std::string>* s = new std::vector<std::string>{
        "-----BEGIN [A-Z ]*PRIVATE KEY",
        "\\b" + free_form_prefixes() + "[A-Za-z0-9]",
        "\\b" + std::string(kTokenPrefixes.at(11)) + "[A-Z0-9]{16}\\b",
        "\\b" + std::string(kTokenPrefixes.at(12)) + "[A-Za-z0-9]{20,}",
    };
    return *s;
}

struct Compiled {
    std::vector<pcre2_code*> codes;
    Compiled(const std::vector<std::string>& patterns, const char* fault) {
        for (std::string_view p : patterns) {
            int err = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                                             &offset, nullptr);
            if (code == nullptr) klv::panic(fault);
            pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            codes.push_back(code);
        }
    }
};

const Compiled& compiled() {
    static const Compiled* c = new Compiled(sources(), "inline secret pattern must compile");
    return *c;
}

const Compiled& key_material() {
    static const Compiled* c =
        new Compiled(key_material_sources(), "key material pattern must compile");
    return *c;
}

// Only where a match starts is needed, so one pair of offsets serves every pattern; the block
// is made once per thread instead of once per pattern and text.
pcre2_match_data* match_block() {
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    if (!md) klv::panic("out of memory for a pattern match");
    return md.get();
}

}  // namespace

std::string_view inline_secret_pattern(std::size_t index) {
    return sources().at(index);
}

std::string_view key_material_pattern(std::size_t index) {
    return key_material_sources().at(index);
}

bool looks_like_key_material(std::string_view text) {
    pcre2_match_data* md = match_block();
    for (pcre2_code* code : key_material().codes)
        if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                        nullptr) >= 0)
            return true;
    return false;
}

bool looks_like_inline_secret(std::string_view text) {
    pcre2_match_data* md = match_block();
    for (pcre2_code* code : compiled().codes)
        if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                        nullptr) >= 0)
            return true;
    return false;
}

std::optional<std::size_t> first_inline_secret_offset(std::string_view text) {
    pcre2_match_data* md = match_block();
    std::optional<std::size_t> best;
    for (pcre2_code* code : compiled().codes) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                             nullptr);
        if (rc < 0) continue;
        std::size_t start = pcre2_get_ovector_pointer(md)[0];
        if (!best || start < *best) best = start;
        if (start == 0) break;  // nothing can start earlier
    }
    return best;
}

namespace {

const Compiled& prose() {
    static const Compiled* c = new Compiled(
        {R"((?i)\b(pass(word|wd|phrase)?|pwd|pin|token|secret|api[ _-]?key|access[ _-]?key|private[ _-]?key|credentials?)\s+(is|was|are|were|of\s+(\S+\s+){1,4}is)\s*[:=]?\s*\S)",
         R"((?i)\b(pass(word|wd|phrase)?|pwd|token|secret|api[ _-]?key)\s*[:=]\s*\S)"},
        "written secret pattern must compile");
    return *c;
}

const Compiled& prompts() {
    static const Compiled* c = new Compiled(
        {R"((?i)^[^\n]*(password|passphrase|passcode)(\s+for\s+[^\n]+)?\s*:$)",
         R"((?i)^(verification code|one-time password|otp|pin|(enter )?pin( code)?)\s*:$)"},
        "password prompt pattern must compile");
    return *c;
}

bool any_match(const Compiled& set, std::string_view text) {
    pcre2_match_data* md = match_block();
    for (pcre2_code* code : set.codes)
        if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                        nullptr) >= 0)
            return true;
    return false;
}

bool white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool looks_like_written_secret(std::string_view text) {
    return looks_like_inline_secret(text) || looks_like_key_material(text) ||
           any_match(prose(), text);
}

bool looks_like_password_prompt(std::string_view line) {
    while (!line.empty() && white(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && white(line.back()))
        line.remove_suffix(1);
    if (line.empty() || line.size() > 512) return false;
    // A shell prompt with a command typed after it ("$ echo password:") is the shell's line.
    for (std::string_view shell : {"$ ", "# ", "> ", "% "})
        if (line.find(shell) != std::string_view::npos) return false;
    return any_match(prompts(), line);
}

}  // namespace klv::terminal_history
