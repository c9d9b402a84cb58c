// Commands whose implementation has not landed yet: they say so and do nothing.
#include "cli.hpp"
#include "commands.hpp"
#include "failure.hpp"

namespace hyldrex::demo {
namespace {
[[noreturn]] void not_built(std::string_view word) {
    throw Failure{"'" + std::string(word) + "' is not available in this build yet"};
}
}  // namespace

void run_listener(const std::string&) {
    forbid_if_strict("listen");
    not_built("listen");
}
void run_connector(const std::string&, const std::string&) {
    forbid_if_strict("connect");
    not_built("connect");
}
void print_contacts() { not_built("contacts"); }
void print_history(const std::string&) { not_built("history"); }
void verify_contact(const std::string&) { not_built("verify"); }
void remove_contact(const std::string&) { not_built("remove"); }

}  // namespace hyldrex::demo
