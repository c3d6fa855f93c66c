// What an AI provider answers: the decoded answer's text for both providers, then that text read
// by each action's reader and by the suggestion reader. Nothing crashes; an explanation's risk is
// never below the one this side judged, and a troubleshooting answer cites only evidence it was
// offered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/assistant/actions.hpp"
#include "ai/assistant/provider.hpp"
#include "ai/assistant/suggest.hpp"
#include "ai/assistant/troubleshoot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace aa = klv::ai_actions;
    using klv::settings::AiSuggestionsProvider;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto decoded = nlohmann::json::parse(text, nullptr, false);
    if (!decoded.is_discarded())
        for (auto provider :
             {AiSuggestionsProvider::anthropic, AiSuggestionsProvider::openai_compatible})
            (void)klv::ai_suggest::answer_text(provider, decoded);

    (void)aa::reply_object(text);
    const auto explained = aa::explanation(text, "rm -rf /tmp/x");
    if (explained.risk < explained.local_risk) __builtin_trap();
    (void)aa::runbook_draft(text);
    (void)aa::incident_summary(text);
    (void)aa::troubleshoot::checks(text);
    const std::vector<aa::Cited> offered = {{"E1", "run-1", "disk"}, {"E2", "run-1", "journal"}};
    const auto answer = aa::troubleshoot::answer(text, offered);
    for (const auto& cited : answer.evidence) {
        bool found = false;
        for (const auto& o : offered)
            found = found || o == cited;
        if (!found) __builtin_trap();
    }
    (void)klv::ai_suggest::extract(text, "git st");
    return 0;
}
