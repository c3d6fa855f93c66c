#pragma once
// Modal dialogs over a window: messages and questions, and choosing a file to open or save.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/shell.hpp"

namespace klv::shell::dialogs {

enum class MessageKind { Info, Warning, Error, Question };

// Event-loop thread. `done` gets true for OK/Yes, false for Cancel/No or a closed dialog.
void message(App& app, const std::string& parent_label, MessageKind kind, const std::string& title,
             const std::string& text, std::function<void(bool)> done);

// A question with a safe answer: `cancel` is the default button (Escape and Enter give it), and
// `accept` names what the other button does ("_Quit"). `title` is the window's title and the
// question itself; `text` goes below it.
struct Question {
    std::string title;
    std::string text;
    std::string accept;
    std::string cancel = "_Cancel";
};

// Event-loop thread. `done` gets true for the accepting button, false for Cancel or a closed
// dialog.
void ask(App& app, const std::string& parent_label, const Question& question,
         std::function<void(bool)> done);

struct FileFilter {
    std::string name;                   // "Servers files"
    std::vector<std::string> patterns;  // "*.json"
};

struct FileOptions {
    std::string title;
    std::filesystem::path folder;  // the folder to start in; empty: the toolkit's choice
    std::string file_name;         // save: the proposed name
    std::vector<FileFilter> filters;
};

// Event-loop thread. `done` gets the chosen path, or nothing when the user cancelled.
void open_file(App& app, const std::string& parent_label, const FileOptions& options,
               std::function<void(std::optional<std::filesystem::path>)> done);
// Asks before replacing an existing file.
void save_file(App& app, const std::string& parent_label, const FileOptions& options,
               std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace klv::shell::dialogs
