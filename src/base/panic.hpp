#pragma once
// A panic is a broken invariant: the program cannot go on sensibly. klv::panic throws a
// PanicError that carries where it was raised; left uncaught it reaches the panic hook of the
// start-up log (an uncaught exception and a fatal signal are panics too).

#include <source_location>
#include <stdexcept>
#include <string>

namespace klv {

class PanicError : public std::logic_error {
  public:
    PanicError(const std::string& message, std::source_location where)
        : std::logic_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

  private:
    std::source_location where_;
};

[[noreturn]] inline void panic(const std::string& message,
                               std::source_location where = std::source_location::current()) {
    throw PanicError(message, where);
}

}  // namespace klv
