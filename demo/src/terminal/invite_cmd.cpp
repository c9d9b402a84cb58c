// The invite commands in the terminal: invite-create, invite-request, invite-accept.
#include "terminal/invite_cmd.hpp"

#include <hyldrex/bytes.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "clients/invite_client.hpp"
#include "profile/profile.hpp"
#include "session/payload.hpp"
#include "terminal/chat_terminal.hpp"

namespace hyldrex::demo {

void invite_create() {
    const std::string text = create_invite_hex();
    out("Share this single-use invite with ONE person (out-of-band — QR/link):\n\n" + text + "\n" +
        "\nThen run:  hyldrex-demo invite-accept <relay>   (after they send a request)\n");
}

void invite_request(const std::string& relay_addr, const std::string& invite_hex, const std::string& name) {
    RequestSent sent;
    run_blocking([&]() -> net::awaitable<void> {
        sent = co_await request_async(relay_addr, invite_hex, name, [](const PinOutcome& pin) { out(pin_lines(pin)); });
    });
    out("📌 added contact '" + display_safe(name) + "' (" + sent.fingerprint + ")\n" +
        "safety number (compare out-of-band to be sure it's really them): " + sent.emoji + "\n" +
        "✓ friend request sent — they'll add you when they next run 'invite-accept'.\n");
}

void invite_accept(const std::string& relay_addr) {
    std::vector<Bytes> stored = load_invite_secrets();
    const bool none = stored.empty();
    for (Bytes& s : stored) wipe(s);
    if (none) {
        out("no pending invites for this profile (run 'invite-create' first).\n");
        return;
    }
    std::vector<AcceptedRequest> accepted;
    run_blocking([&]() -> net::awaitable<void> {
        accepted = co_await accept_async(relay_addr, [](const PinOutcome& pin) { out(pin_lines(pin)); });
    });
    if (accepted.empty()) {
        out("no pending friend requests found.\n");
        return;
    }
    std::string text;
    for (const AcceptedRequest& a : accepted)
        text += "✓ accepted '" + display_safe(a.name) + "' — safety number: " + a.emoji + "\n";
    text += "--- " + std::to_string(accepted.size()) + " new contact(s) added ---\n";
    out(text);
}

}  // namespace hyldrex::demo
