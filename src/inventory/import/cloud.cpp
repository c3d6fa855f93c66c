// The JSON listings: AWS EC2 describe-instances, Azure VMs with instance details, Google Cloud
// compute instances, DigitalOcean droplets, and `tailscale status --json`.

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

using nlohmann::json;

// The value a JSON pointer names, or nullptr; never throws.
const json* at_pointer(const json& root, std::string_view pointer) {
    const json* v = &root;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const std::size_t slash = pointer.find('/');
        std::string_view raw = pointer.substr(0, slash);
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        std::string token = text::replace_all(text::replace_all(raw, "~1", "/"), "~0", "~");
        if (v->is_object()) {
            auto it = v->find(token);
            if (it == v->end()) return nullptr;
            v = &*it;
        } else if (v->is_array()) {
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t index = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return nullptr;
                index = index * 10 + static_cast<std::size_t>(c - '0');
                if (index > v->size()) return nullptr;
            }
            if (index >= v->size()) return nullptr;
            v = &(*v)[index];
        } else {
            return nullptr;
        }
    }
    return v;
}

// The string at `pointer`, unchanged; empty when missing or not a string.
std::string_view text_at(const json& value, std::string_view pointer) {
    const json* v = at_pointer(value, pointer);
    if (v == nullptr || !v->is_string()) return {};
    return v->get_ref<const std::string&>();
}

using TagPair = std::pair<std::string_view, std::string_view>;

// The first counting tag (env, stage or environment) whose value gives an environment.
std::optional<std::string> tagged_environment(const std::vector<TagPair>& pairs) {
    for (const auto& [key, value] : pairs) {
        const std::string k = ascii::to_lower(key);
        if (k != "env" && k != "stage" && k != "environment") continue;
        if (auto env = environment(value)) return env;
    }
    return std::nullopt;
}

// The members of an object whose value is a string, in key order.
std::vector<TagPair> object_pairs(const json* object) {
    std::vector<TagPair> out;
    if (object == nullptr || !object->is_object()) return out;
    for (auto it = object->begin(); it != object->end(); ++it)
        if (it->is_string()) out.emplace_back(it.key(), it->get_ref<const std::string&>());
    return out;
}

std::vector<TagPair> aws_tags(const json& instance) {
    std::vector<TagPair> out;
    const json* tags = at_pointer(instance, "/Tags");
    if (tags == nullptr || !tags->is_array()) return out;
    for (const auto& t : *tags) {
        if (!t.is_object()) continue;
        auto k = t.find("Key");
        auto v = t.find("Value");
        if (k == t.end() || v == t.end() || !k->is_string() || !v->is_string()) continue;
        out.emplace_back(k->get_ref<const std::string&>(), v->get_ref<const std::string&>());
    }
    return out;
}

std::string_view before_comma(std::string_view s) {
    return s.substr(0, s.find(','));
}

ImportCandidate aws_machine(const json& m) {
    const auto tags = aws_tags(m);
    std::string_view name = text_at(m, "/InstanceId");
    for (const auto& [k, v] : tags)
        if (k == "Name") {
            name = v;
            break;
        }
    const std::string_view place = text_at(m, "/Placement/AvailabilityZone");
    ImportCandidate c = candidate(name, "");
    const std::array addresses = {text_at(m, "/PublicIpAddress"), text_at(m, "/PrivateIpAddress"),
                                  text_at(m, "/PublicDnsName")};
    with_address(c, addresses);
    c.tags = {std::string(place)};
    c.environment = tagged_environment(tags);
    c.notes =
        fmt::format("Imported from AWS EC2 instance {} ({}).", text_at(m, "/InstanceId"), place);
    return c;
}

ImportCandidate azure_machine(const json& m) {
    const std::string_view name = text_at(m, "/name");
    const std::string_view place = text_at(m, "/location");
    ImportCandidate c = candidate(name, "");
    const std::array addresses = {before_comma(text_at(m, "/publicIps")),
                                  before_comma(text_at(m, "/privateIps")), text_at(m, "/fqdns")};
    with_address(c, addresses);
    c.tags = {std::string(place)};
    c.username = text_at(m, "/osProfile/adminUsername");
    // The resource group is the folder, as written; the folder limit holds here too.
    if (const std::string_view group = text_at(m, "/resourceGroup");
        group.size() > k_max_folder_bytes)
        c.problem = "its folder path is longer than 8 KiB";
    else if (!group.empty())
        c.group_name = std::string(group);
    c.environment = tagged_environment(object_pairs(at_pointer(m, "/tags")));
    c.notes = fmt::format("Imported from Azure VM {} ({}).", name, place);
    return c;
}

ImportCandidate gcp_machine(const json& m) {
    const std::string_view name = text_at(m, "/name");
    std::string_view place = text_at(m, "/zone");
    if (const std::size_t slash = place.rfind('/'); slash != std::string_view::npos)
        place = place.substr(slash + 1);
    ImportCandidate c = candidate(name, "");
    const std::array addresses = {text_at(m, "/networkInterfaces/0/accessConfigs/0/natIP"),
                                  text_at(m, "/networkInterfaces/0/networkIP")};
    with_address(c, addresses);
    c.tags = {std::string(place)};
    c.environment = tagged_environment(object_pairs(at_pointer(m, "/labels")));
    c.notes = fmt::format("Imported from Google Cloud instance {} ({}).", name, place);
    return c;
}

ImportCandidate digitalocean_machine(const json& m) {
    const std::string_view name = text_at(m, "/name");
    const std::string_view place = text_at(m, "/region/slug");
    auto address_of = [&](std::string_view type) -> std::string_view {
        const json* v4 = at_pointer(m, "/networks/v4");
        if (v4 == nullptr || !v4->is_array()) return {};
        for (const auto& n : *v4)
            if (text_at(n, "/type") == type) return text_at(n, "/ip_address");
        return {};
    };
    ImportCandidate c = candidate(name, "");
    const std::array addresses = {address_of("public"), address_of("private")};
    with_address(c, addresses);
    c.tags = {std::string(place)};
    if (const json* tags = at_pointer(m, "/tags"); tags != nullptr && tags->is_array())
        for (const auto& t : *tags)
            if (t.is_string()) c.tags.push_back(t.get<std::string>());
    c.notes = fmt::format("Imported from DigitalOcean Droplet {} ({}).", name, place);
    return c;
}

bool is_dotted_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part =
            s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

ImportCandidate tailscale_peer(const json& device, bool magic_dns) {
    std::string_view dns = text_at(device, "/DNSName");
    while (dns.ends_with('.'))
        dns.remove_suffix(1);
    std::string_view name = dns.substr(0, dns.find('.'));
    if (name.empty()) name = text_at(device, "/HostName");
    ImportCandidate c = candidate(name, "");
    std::string_view first_v4, first_any;
    bool any_seen = false;
    if (const json* ips = at_pointer(device, "/TailscaleIPs"); ips != nullptr && ips->is_array())
        for (const auto& ip : *ips) {
            if (!ip.is_string()) continue;
            const std::string_view s = ip.get_ref<const std::string&>();
            if (!any_seen) {
                first_any = s;
                any_seen = true;
            }
            if (first_v4.empty() && is_dotted_ipv4(s)) first_v4 = s;
        }
    const std::array addresses = {magic_dns ? dns : std::string_view(), first_v4, first_any};
    with_address(c, addresses);
    if (const json* tags = at_pointer(device, "/Tags"); tags != nullptr && tags->is_array())
        for (const auto& t : *tags) {
            if (!t.is_string()) continue;
            std::string_view tag = t.get_ref<const std::string&>();
            while (tag.starts_with("tag:"))
                tag.remove_prefix(4);
            c.tags.emplace_back(tag);
        }
    const std::string_view os = text_at(device, "/OS");
    c.tags.push_back(text::lower(os));
    c.notes = fmt::format("Imported from Tailscale device {} ({}).",
                          dns.empty() ? std::string_view(c.name) : dns, os);
    return c;
}

}  // namespace

Candidates read_cloud(const json& document, InventoryFormat format) {
    Candidates out;
    auto take = [&](const json& machine) {
        if (out.size() >= k_max_candidates) return false;
        switch (format) {
            case InventoryFormat::aws:
                out.push_back(aws_machine(machine));
                break;
            case InventoryFormat::azure:
                out.push_back(azure_machine(machine));
                break;
            case InventoryFormat::gcp:
                out.push_back(gcp_machine(machine));
                break;
            default:
                out.push_back(digitalocean_machine(machine));
                break;
        }
        return true;
    };
    if (format == InventoryFormat::aws) {
        const json* reservations = at_pointer(document, "/Reservations");
        if (reservations == nullptr || !reservations->is_array() || !document.is_object())
            return out;
        for (const auto& r : *reservations) {
            if (!r.is_object()) continue;
            auto instances = r.find("Instances");
            if (instances == r.end() || !instances->is_array()) continue;
            for (const auto& m : *instances)
                if (!take(m)) return out;
        }
        return out;
    }
    if (!document.is_array()) return out;
    for (const auto& m : document)
        if (!take(m)) break;
    return out;
}

ReadResult read_tailscale(const json& document) {
    const std::string_view state = text_at(document, "/BackendState");
    if (state != "Running")
        return std::unexpected(fmt::format(
            "Tailscale is not connected (state: {}): sign in with `tailscale up`, then try again",
            state.empty() ? std::string_view("unknown") : state));
    const json* magic = at_pointer(document, "/CurrentTailnet/MagicDNSEnabled");
    const bool magic_dns = magic != nullptr && magic->is_boolean() && magic->get<bool>();
    Candidates out;
    const json* peers = document.is_object() ? at_pointer(document, "/Peer") : nullptr;
    if (peers != nullptr && peers->is_object())
        for (const auto& device : *peers) {
            if (out.size() >= k_max_candidates) break;
            if (device.is_object()) {
                auto sharee = device.find("ShareeNode");
                if (sharee != device.end() && sharee->is_boolean() && sharee->get<bool>()) continue;
            }
            out.push_back(tailscale_peer(device, magic_dns));
        }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        keys.emplace_back(text::lower(out[i].name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Candidates sorted;
    sorted.reserve(out.size());
    for (const auto& [key, i] : keys)
        sorted.push_back(std::move(out[i]));
    return sorted;
}

}  // namespace klv::commands::servers::inventory_import
