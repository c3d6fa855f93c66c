#pragma once
// The desktop clipboard (the CLIPBOARD selection), as text.
#include <functional>
#include <optional>
#include <string>

#include "app/shell/shell.hpp"
#include "base/error.hpp"

namespace klv::shell::clipboard {

// Event-loop thread: the application owns the clipboard with `text` until something else takes it.
void write_text(const std::string& text);
// Event-loop thread: `done` gets the clipboard's text, or nothing when it holds no text.
void read_text(std::function<void(std::optional<std::string>)> done);

// The same from any other thread: they run on the app's loop and wait for it.
Status write_text(App& app, std::string text);
Result<std::optional<std::string>> read_text(App& app);

}  // namespace klv::shell::clipboard
