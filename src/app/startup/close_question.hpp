#pragma once
// Closing the main window quits (unless the application keeps running in the tray), and quitting
// ends every open terminal: as terminal applications do, the window asks first. The question is
// a toolkit dialog over the window, asked by the backend, which knows every running session (the
// main window's, a detached window's, one whose window has gone), and which answers even when
// the page does not.
#include <string>
#include <vector>

#include "app/dispatch/state_registry.hpp"
#include "app/shell/shell.hpp"

namespace klv::startup::close_question {

// The terminals' names as the question lists them: sorted, the second and later terminals of one
// name numbered as their tabs are ("web-1", "web-1 (2)"); an empty name is "terminal".
std::vector<std::string> listed(std::vector<std::string> names);

struct Text {
    std::string title;  // "Close 3 open terminals and quit?"
    std::string body;   // the names (not while the workspace is locked) and what quitting does
};
inline constexpr std::size_t kNamesShown = 10;
// The question for `names` (as `listed` gives them): at most kNamesShown of them, then "and N
// more"; none while the workspace is locked, whose screen hides what runs.
Text text(const std::vector<std::string>& names, bool locked);

// The names of the running terminals, by their servers' names (as `listed` gives them).
std::vector<std::string> open_terminals(const dispatch::StateRegistry& states);

// The part of the window-event handler for a close of "main" that would quit: with terminals
// open, the close is held and the question asked (once: a close asked again while it is shown
// changes nothing); "Quit" closes the window, and the application with it.
void on_main_close_requested(shell::App& app, dispatch::StateRegistry& states,
                             shell::WindowEvent& event);

}  // namespace klv::startup::close_question
