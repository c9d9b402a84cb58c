// The invite commands: the flows of the invite client, worded for the terminal.
#include "terminal/invite_cmd.hpp"

#include <vector>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "clients/invite_client.hpp"
#include "profile/profile.hpp"
#include "session/payload.hpp"
#include "terminal/chat_terminal.hpp"

namespace hyldrex::demo {

void invite_create(Profile& profile) {
    // The returned text is printed as it is, between blank lines.
    const std::string text = create_invite_hex(profile);
    out("Share this single-use invite with ONE person (out-of-band — QR/link):\n\n" + text + "\n" +
        "\nThen run:  hyldrex-demo invite-accept <relay>   (after they send a request)\n");
}

void invite_request(Profile& profile, const std::string& relay_addr, const std::string& invite_text, const std::string& name) {
    RequestSent sent;
    // `sent` is filled inside the coroutine and read only after run_blocking has returned.
    run_blocking([&]() -> net::awaitable<void> {
        // Pin lines are printed by this callback while the request is still running.
        sent = co_await request_async(profile, relay_addr, invite_text, name,
                                      [](const PinOutcome& pin) { out(pin_lines(pin)); });
    });
    out("📌 added contact '" + display_safe(name) + "' (" + sent.fingerprint + ")\n" +
        "safety number (compare out-of-band to be sure it's really them): " + sent.emoji + "\n" +
        "✓ friend request sent — they'll add you when they next run 'invite-accept'.\n");
}

void invite_accept(Profile& profile, const std::string& relay_addr) {
    // The stored secrets are loaded only to learn whether any invite is pending, and each is wiped
    // at once.
    std::vector<Bytes> stored = load_invite_secrets(profile);
    const bool none = stored.empty();
    for (Bytes& s : stored) wipe(s);
    if (none) {
        out("no pending invites for this profile (run 'invite-create' first).\n");
        return;
    }
    AcceptRun run;
    run_blocking([&]() -> net::awaitable<void> {
        run = co_await accept_async(profile, relay_addr, [](const PinOutcome& pin) { out(pin_lines(pin)); });
    });
    std::string text;
    // Refusals and the count of already-answered requests are printed before the accepted
    // contacts, or before the "none found" line.
    for (const std::string& fp : run.refused)
        text += "⚠️  refused a request from " + fp + ": its invite was already used by someone else\n";
    if (run.already_answered > 0)
        text += "(" + std::to_string(run.already_answered) +
                " request(s) on the relay already answered — not accepted again)\n";
    // When nothing was accepted, the refusal and count lines collected so far are still printed.
    if (run.accepted.empty()) {
        out(text + "no pending friend requests found.\n");
        return;
    }
    for (const AcceptedRequest& a : run.accepted)
        text += "✓ accepted '" + display_safe(a.name) + "' — safety number: " + a.emoji + "\n";
    text += "--- " + std::to_string(run.accepted.size()) + " new contact(s) added ---\n";
    out(text);
}

}  // namespace hyldrex::demo
