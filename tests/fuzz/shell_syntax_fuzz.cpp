// The fuzz target of the command-line readers: the shell tokenizer and every check built on it,
// and the placeholder context pass. It looks for crashes, sanitizer reports and broken
// invariants (ranges inside the text, one context per placeholder). Built as a libFuzzer target
// by scripts/fuzz where clang is available, and run over a corpus by fuzz_corpus_test.cpp.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/risk.hpp"
#include "operations/destructive.hpp"
#include "runbooks/placeholder_scan.hpp"
#include "support/placeholder_spans.hpp"
#include "terminal/shell_syntax/command_risk.hpp"
#include "terminal/shell_syntax/paste_risk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace klv;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto at = text.find("<(");
    const auto substitution = at == std::string_view::npos ? std::string_view{} : text.substr(at);
    for (const auto& seg : command_risk::segments(text)) {
        if (seg.words.empty() || seg.words.size() != seg.lowered.size()) __builtin_trap();
        (void)command_risk::runs_piped_text(seg);
        (void)command_risk::gives_program_text(seg.lowered);
        (void)command_risk::decodes(seg.lowered);
        (void)command_risk::option_after(seg.lowered, "rm");
        (void)command_risk::runs_process_substitution(seg.lowered, substitution);
    }
    (void)command_risk::redirect_targets(text);
    (void)command_risk::is_fork_bomb(text);

    if (size <= paste_risk::kMaxReviewBytes) {
        const std::size_t units = paste_risk::utf16_len(text);
        for (const auto& r : paste_risk::review(text))
            if (r.start > r.end || r.end > units) __builtin_trap();
    }

    (void)multi_host::looks_destructive(text);
    (void)ai_control::risk::agent_risky(text);
    (void)ai_control::risk::expands_history(text);
    (void)ai_control::approval::is_destructive(text);

    const auto spans = test::runbook_spans(text);
    const auto contexts = runbooks::placeholder_contexts(text, spans);
    if (contexts.size() != spans.size()) __builtin_trap();
    for (auto c : contexts)
        if (static_cast<unsigned>(c) > 5) __builtin_trap();
    return 0;
}
