#pragma once
// The judges and the conclusion of the name-resolution recipe: the resolver configuration, the
// system's own lookup, the hosts file and what each configured name server answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

namespace catalog {

// What one name server said.
enum class DnsStatus {
    answered,
    no_data,
    no_such_name,
    server_failure,
    refused,
    no_response,
    unreadable
};
// "ok", "nodata", "nxdomain", "servfail", "refused", "timeout", "?".
std::string_view dns_label(DnsStatus status);

// A server (its address as the section names it, or "nslookup") and what it said.
using DnsAnswer = std::pair<std::string, DnsStatus>;
// One answer per section of the dns_query output, in order.
std::vector<DnsAnswer> dns_answers(std::string_view output);
// "10.0.0.53 ok · 10.0.0.54 timeout".
std::string show_answers(const std::vector<DnsAnswer>& answers);

}  // namespace catalog

Finding judge_resolv_conf(const JudgeInput& input);
// A time-out is itself the fault here: the lookup hung.
Finding judge_name_lookup(const JudgeInput& input);
Finding judge_hosts_file(const JudgeInput& input);
Finding judge_dns_query(const JudgeInput& input);

std::vector<Cause> conclude_dns(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
