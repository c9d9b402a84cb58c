// Command-line dispatch, exit statuses and the Tor stubs.
#pragma once

#include <string_view>

namespace hyldrex::demo {

/// The usage text: 22 lines, no newline after the last.
extern const std::string_view usage_text;

/// Runs the command named by argv[1] and returns the exit status.
int dispatch(int argc, char** argv);

/// Writes the usage text to standard error and exits with status 2.
[[noreturn]] void exit_usage();

/// Writes the two no-Tor lines to standard error and exits with status 2.
[[noreturn]] void tor_unavailable();

}  // namespace hyldrex::demo
