#pragma once
// The format readers behind `preview`. Each turns the decoded text (or the parsed JSON or YAML
// document) into candidates in source order for `finish`; a reader fails only where its format
// cannot be read as a whole (an encrypted file, broken XML, a Tailscale client that is not
// connected, an Ansible inventory that names no host).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/import/preview.hpp"

namespace klv::commands::servers::inventory_import {

using Candidates = std::vector<ImportCandidate>;
using ReadResult = std::expected<Candidates, std::string>;

// The delimiter of a CSV header line (',' then ';' then tab), when a cell names the host column.
std::optional<char> csv_delimiter(std::string_view first_line);
// `format` is csv or termius.
// `left_out`, when given, counts the data rows past the cap, which are not read.
Candidates read_csv(std::string_view text, char delimiter, InventoryFormat format,
                    std::uint64_t* left_out = nullptr);

// The INI form of an Ansible inventory.
ReadResult read_ansible(std::string_view text);

// The YAML form of an Ansible inventory, parsed once for both its recognition and its reading.
struct AnsibleYaml;
struct AnsibleYamlProbe {
    enum class Kind {
        not_yaml,    // not a YAML mapping: the other rules decide
        other_yaml,  // a YAML mapping that is no inventory
        inventory,
        unreadable,  // written as a YAML inventory, but broken: `problem` says where
    };
    Kind kind = Kind::not_yaml;
    std::shared_ptr<const AnsibleYaml> document;  // with `inventory`
    std::string problem;
};
AnsibleYamlProbe probe_ansible_yaml(std::string_view text);
ReadResult read_ansible_yaml(const AnsibleYaml& document);

// `format` is aws, azure, gcp or digitalocean.
Candidates read_cloud(const nlohmann::json& document, InventoryFormat format);
ReadResult read_tailscale(const nlohmann::json& document);

Candidates read_putty(std::string_view text);
Candidates read_winscp(std::string_view text);
ReadResult read_mremoteng(std::string_view text);
ReadResult read_rdcman(std::string_view text);
ReadResult read_rdm(std::string_view text);
Candidates read_mobaxterm(std::string_view text);
ReadResult read_royalts(std::string_view text);

}  // namespace klv::commands::servers::inventory_import
