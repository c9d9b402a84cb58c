// The program's one error type, and line-at-a-time output shared by every task.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace hyldrex::demo {

/// A command's failure: the message text the user sees, causes joined by ": ".
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// "outer: cause", the chain form every failure message takes.
inline Failure caused(std::string_view outer, std::string_view cause) {
    return Failure{std::string(outer) + ": " + std::string(cause)};
}

/// Writes `text` to standard output in one piece and flushes it.
void out(std::string_view text);
/// Writes `text` to standard error in one piece and flushes it.
void err(std::string_view text);

}  // namespace hyldrex::demo
