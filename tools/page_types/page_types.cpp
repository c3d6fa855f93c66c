// Writes the page's TypeScript description of the backend's commands: every command of the
// desktop's table with its argument object and reply type, and the records and enumerations they
// use (app/dispatch/command_shapes.hpp).
//
// usage: klv_page_types <output.ts>
// The output is rewritten only when its text changes, so an unchanged table rebuilds nothing.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/desktop/commands.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/files.hpp"

namespace {

std::string generate() {
    klv::dispatch::CommandTable table;
    klv::desktop::register_all(table);
    klv::dispatch::shapes::Declarations declarations;
    std::string commands;
    for (const auto& name : table.names()) {
        auto shape = table.shape(name, declarations);
        commands +=
            "  " + name + ": { args: " + shape->args + "; result: " + shape->result + " };\n";
    }
    std::string out =
        "// Generated at build time from the backend's command table. Do not edit.\n"
        "/* eslint-disable */\n\n";
    for (const auto& [name, text] : declarations.types)
        out += text + "\n";
    out += "\nexport interface Commands {\n" + commands + "}\n\n";
    out += "export type CommandName = keyof Commands;\n";
    out += "export const COMMAND_NAMES: readonly CommandName[] = [\n";
    for (const auto& name : table.names())
        out += "  \"" + name + "\",\n";
    out += "];\n\n";
    out += "export const ENUM_VALUES = {\n";
    for (const auto& [name, spellings] : declarations.enum_values) {
        out += "  " + name + ": [";
        for (const auto& spelling : spellings)
            out += "\"" + spelling + "\", ";
        out += "] as const satisfies readonly " + name + "[],\n";
    }
    out += "};\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: klv_page_types <output.ts>\n", stderr);
        return 2;
    }
    const std::string text = generate();
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::stringstream old;
        old << in.rdbuf();
        if (in && old.str() == text) return 0;
    }
    if (auto written = klv::files::write_file_atomically(argv[1], text, 0644); !written) {
        std::fprintf(stderr, "klv_page_types: %s\n", written.error().display().c_str());
        return 1;
    }
    return 0;
}
