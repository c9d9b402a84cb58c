// Dispatch of the command words to their operations.
#include "app/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "clients/relay_client.hpp"
#include "gui/gui.hpp"
#include "profile/profile.hpp"
#include "relay/relay_server.hpp"
#include "terminal/contacts_cmd.hpp"
#include "terminal/direct.hpp"
#include "terminal/invite_cmd.hpp"
#include "terminal/relay_cmds.hpp"

namespace hyldrex::demo {

const std::string_view usage_text =
    "usage (set HYLDREX_PROFILE to pick an identity):\n"
    "  hyldrex-demo listen  <bind-addr>            (direct TCP, fast)\n"
    "  hyldrex-demo connect <peer-addr> [message]   (direct TCP, fast)\n"
    "  hyldrex-demo tor-listen                      (anonymous, via Tor)\n"
    "  hyldrex-demo tor-connect <xxxx.onion> [message]\n"
    "  hyldrex-demo whoami                          (show your identity)\n"
    "  hyldrex-demo contacts                        (list pinned contacts)\n"
    "  hyldrex-demo history <contact>               (show a stored conversation)\n"
    "  hyldrex-demo verify  <contact>               (mark a contact verified)\n"
    "  hyldrex-demo remove  <contact>               (forget a contact + its history)\n"
    "  hyldrex-demo relay <bind-addr>               (run an oblivious store-and-forward relay)\n"
    "  hyldrex-demo send <relay> <passphrase> <msg> (deposit a message for an offline peer)\n"
    "  hyldrex-demo recv <relay> <passphrase>       (pull waiting messages)\n"
    "  hyldrex-demo dir-publish <relay> <onion> [ip:port]  (publish your address to contacts)\n"
    "  hyldrex-demo dir-lookup <relay> <contact>    (resolve a contact's address by identity)\n"
    "  hyldrex-demo dial <relay> <contact>          (resolve by identity AND connect)\n"
    "  hyldrex-demo invite-create                   (create a single-use invite to share)\n"
    "  hyldrex-demo invite-request <relay> <invite> <name>  (use an invite; add the creator)\n"
    "  hyldrex-demo invite-accept <relay>           (accept pending friend requests)\n"
    "  hyldrex-demo rotate <relay>                  (rotate your identity; notify contacts)\n"
    "  hyldrex-demo rotate-check <relay>            (apply contacts' identity rotations)\n"
    "  hyldrex-demo gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8088)";

void exit_usage() {
    err(std::string(usage_text) + "\n");
    std::exit(2);
}

void tor_unavailable() {
    err("This build has no Tor support.\n"
        "Rebuild with: cmake -DHYLDREX_TOR=ON (this source tree has no Tor transport yet; "
        "the option stops the build and says so)\n");
    std::exit(2);
}

namespace {

struct Args {
    std::vector<std::string> v;
    /// Operand at position i, or the usage text and status 2.
    const std::string& need(std::size_t i) const {
        if (i >= v.size()) exit_usage();
        return v[i];
    }
    std::optional<std::string> maybe(std::size_t i) const {
        if (i >= v.size()) return std::nullopt;
        return v[i];
    }
};

/// Runs the command; its exit status when it ends without an error.
int run_command(const std::string& word, const Args& a) {
    // The relay and the mailbox keep no profile; every other command works on
    // the one HYLDREX_PROFILE names, opened here once.
    if (word == "relay") return run_relay(a.need(2)), 0;
    if (word == "send") return send_command(a.need(2), a.need(3), a.need(4)), 0;
    if (word == "recv") return recv_command(a.need(2), a.need(3)), 0;
    const std::unique_ptr<Profile> opened = Profile::open();
    Profile& profile = *opened;
    if (word == "listen") return run_listener(profile, a.need(2)), 0;
    if (word == "connect") {
        const auto& peer = a.need(2);
        return run_connector(profile, peer, a.maybe(3).value_or("")), 0;
    }
    if (word == "tor-listen") tor_unavailable();
    if (word == "tor-connect") {
        a.need(2);
        tor_unavailable();
    }
    if (word == "whoami") return print_whoami(profile), 0;
    if (word == "contacts") return print_contacts(profile), 0;
    if (word == "history") return print_history(profile, a.need(2)), 0;
    // No such contact: its line is printed, and the status says it failed.
    if (word == "verify") return verify_contact(profile, a.need(2)) ? 0 : 1;
    if (word == "remove") return remove_contact(profile, a.need(2)) ? 0 : 1;
    if (word == "accept-key") return accept_key(profile, a.need(2)), 0;
    if (word == "dir-publish") return dir_publish_command(profile, a.need(2), a.need(3), a.maybe(4)), 0;
    if (word == "dir-lookup") return dir_lookup_command(profile, a.need(2), a.need(3)), 0;
    if (word == "dial") return dir_dial(profile, a.need(2), a.need(3)), 0;
    if (word == "invite-create") return invite_create(profile), 0;
    if (word == "invite-request") return invite_request(profile, a.need(2), a.need(3), a.need(4)), 0;
    if (word == "invite-accept") return invite_accept(profile, a.need(2)), 0;
    if (word == "rotate") return rotate_command(profile, a.need(2)), 0;
    if (word == "rotate-check") return rotate_check_command(profile, a.need(2)), 0;
    if (word == "gui") return run_gui(profile, a.maybe(2).value_or(std::string{default_gui_bind})), 0;
    exit_usage();
}

}  // namespace

int dispatch(int argc, char** argv) {
    Args a{std::vector<std::string>(argv, argv + argc)};
    if (a.v.size() < 2) exit_usage();
    try {
        return run_command(a.v[1], a);
    } catch (const RelayRefused& e) {
        // The refusal's line as always, then what to change, in plain words.
        const auto hint = refusal_hint(e.reason);
        err("error: " + error_text(e) + "\n" + (hint ? "hint: " + *hint + "\n" : ""));
    } catch (const std::exception& e) {
        err("error: " + error_text(e) + "\n");
    }
    return 1;
}

}  // namespace hyldrex::demo
