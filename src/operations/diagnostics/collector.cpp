#include "operations/diagnostics/collector.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace klv::diagnostic_recipes {

std::optional<Evidence> Collector::record(const diagnostics_probe::CheckOutput& output,
                                          std::int64_t at_ms) {
    const Probe* probe = plan_.recipe().probe(output.id);
    if (probe == nullptr || probe->judge == nullptr) return std::nullopt;
    for (const auto& pair : evidence_)
        if (pair.first.probe == output.id) return std::nullopt;
    auto copy = output;
    return record(std::move(copy), at_ms);
}

std::optional<Evidence> Collector::record(diagnostics_probe::CheckOutput&& output,
                                          std::int64_t at_ms) {
    const Probe* probe = plan_.recipe().probe(output.id);
    if (probe == nullptr || probe->judge == nullptr) return std::nullopt;
    for (const auto& pair : evidence_)
        if (pair.first.probe == output.id) return std::nullopt;
    const Finding finding =
        probe->judge(JudgeInput{output.exit_code, output.output, plan_.target(), at_ms});
    Evidence e;
    e.probe = output.id;
    e.command = Plan::shown(plan_.target(), probe->command, plan_.engine());
    e.at_ms = at_ms;
    e.exit_code = output.exit_code;
    if (output.output.size() > kEvidenceOutputLimit) {
        e.output = output.output.substr(
            0, utf8::boundary_at_or_before(output.output, kEvidenceOutputLimit));
        e.truncated = true;
    } else {
        e.output = output.output;
    }
    e.verdict = finding.verdict;
    e.detail = finding.detail;
    e.reason = finding.reason;
    evidence_.emplace_back(e, std::move(output.output));
    return e;
}

void Collector::take(diagnostics_probe::CheckOutput done, std::int64_t at_ms,
                     std::vector<Evidence>* announced) {
    if (done.exit_code) {
        if (auto e = record(std::move(done), at_ms); e && announced != nullptr)
            announced->push_back(std::move(*e));
        return;
    }
    // Kept for the end, unless nothing could come of it there.
    if (plan_.recipe().probe(done.id) == nullptr) return;
    unfenced_.push_back(std::move(done));
}

std::vector<Evidence> Collector::push(std::string_view chunk, std::int64_t at_ms) {
    std::vector<Evidence> announced;
    std::size_t pos = 0;
    // Runs of whole lines without "@@" (no fence can be among them) go to the reader at once.
    std::size_t fence = 0;     // where the next "@@" is, once looked for from `pos`
    std::size_t per_line = 0;  // lines before this are read one by one (they hold a CR)
    bool fence_known = false;
    while (pos < chunk.size()) {
        if (partial_.empty() && pos >= per_line) {
            if (!fence_known || fence < pos) {
                fence = chunk.find("@@", pos);
                fence_known = true;
            }
            const std::size_t stop = fence == std::string_view::npos ? chunk.size() : fence;
            const auto last = stop == 0 ? std::string_view::npos : chunk.rfind('\n', stop - 1);
            if (last != std::string_view::npos && last >= pos) {
                const auto block = chunk.substr(pos, last + 1 - pos);
                if (block.find('\r') == std::string_view::npos) {
                    parser_.plain_lines(block);
                    pos = last + 1;
                    continue;
                }
                per_line = last + 1;
            }
        }
        const auto nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos) {
            partial_.append(chunk.substr(pos));
            break;
        }
        std::string_view line = chunk.substr(pos, nl - pos);
        std::string joined;
        if (!partial_.empty()) {
            joined = std::move(partial_);
            partial_.clear();
            joined.append(line);
            line = joined;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto done = parser_.line(line)) take(std::move(*done), at_ms, &announced);
        pos = nl + 1;
    }
    // An incomplete last line is read as the last line of the output so far would be: a closing
    // fence there closes its probe now, and the line is read again once it is whole.
    if (!partial_.empty())
        if (auto done = parser_.peek(partial_); done && done->exit_code)
            if (auto e = record(std::move(*done), at_ms)) announced.push_back(std::move(*e));
    return announced;
}

Conclusion Collector::finish(std::int64_t at_ms) {
    for (auto& done : unfenced_)
        (void)record(std::move(done), at_ms);
    unfenced_.clear();
    if (!partial_.empty()) {
        if (auto done = parser_.line(partial_)) (void)record(std::move(*done), at_ms);
        partial_.clear();
    }
    if (auto done = parser_.end()) (void)record(std::move(*done), at_ms);

    const Recipe& recipe = plan_.recipe();
    Ctx ctx{plan_.target(), std::move(evidence_)};
    evidence_.clear();
    Conclusion out;
    if (recipe.conclude != nullptr) out.causes = recipe.conclude(ctx);
    out.outcome = catalog::outcome(out.causes, recipe.key_probe_ids(), ctx);
    out.complete = std::all_of(recipe.probes.begin(), recipe.probes.end(), [&](const Probe& p) {
        const auto* e = ctx.find(p.id);
        return e != nullptr && e->first.exit_code.has_value();
    });
    for (auto& pair : ctx.evidence)
        out.evidence.push_back(std::move(pair.first));
    return out;
}

Staged<FinishedStage, FinishedStep>& finished() {
    static Staged<FinishedStage, FinishedStep> registry;
    return registry;
}

}  // namespace klv::diagnostic_recipes
