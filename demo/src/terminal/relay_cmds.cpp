// The terminal's relay commands: each calls its client and prints what it
// reports, in the words and order the commands have always used.
#include "terminal/relay_cmds.hpp"

#include <vector>

#include <hyldrex/identity.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "clients/mailbox.hpp"
#include "clients/relay_client.hpp"
#include "clients/rotate_client.hpp"
#include "profile/profile.hpp"
#include "session/payload.hpp"

namespace hyldrex::demo {
void send_command(const std::string& relay_addr, const std::string& passphrase, const std::string& message) {
    const RelayAccess access = relay_access_from_env();
    // The notice appears from 16 bits of difficulty upward, the same threshold dir_publish_command
    // writes as "> 15".
    if (access.difficulty >= 16) out("computing proof of work (" + std::to_string(access.difficulty) + " bits)…\n");
    const MailboxSent sent = mailbox_send(relay_addr, passphrase, message, access);
    out("✓ deposited a sealed message under token " + hex8(sent.token) + "… — the relay cannot read it.\n" +
        "  your peer pulls it with:  recv " + display_safe(relay_addr) + " <same passphrase>\n");
}

void recv_command(const std::string& relay_addr, const std::string& passphrase) {
    const RelayAccess access = relay_access_from_env();
    // The callback prints each pulled item in arrival order; undecryptable and replayed ones are
    // reported, not shown.
    const MailboxReceived got = mailbox_recv(relay_addr, passphrase, access, [](const MailboxItem& item) {
        switch (item.kind) {
        case MailboxItem::Kind::Message:
            out("📬 " + display_safe(item.text) + "\n");
            break;
        case MailboxItem::Kind::Undecryptable:
            out("[a blob failed to decrypt — wrong passphrase?]\n");
            break;
        case MailboxItem::Kind::Replayed:
            out("[a message shown before was delivered again and dropped — replayed?]\n");
            break;
        }
    });
    // When shown messages could not be recorded, the warning goes to standard error, and a replay
    // of them would show again.
    if (got.not_remembered)
        err("warning: shown messages not recorded (" + display_safe(*got.not_remembered) +
            "); a replay of them would show again\n");
    // Pulling stops after mailbox_max_pulls pulls even if the relay still has more.
    if (got.stopped_early)
        out("(stopped pulling: the relay still had more after " + std::to_string(mailbox_max_pulls) +
            " pulls of one hour's token; more may be waiting — run recv again)\n");
    if (got.messages > 0)
        out("--- " + std::to_string(got.messages) + " message(s) pulled and burned from the relay ---\n");
    else
        out("(no messages waiting for this queue)\n");
}

void dir_publish_command(Profile& profile, const std::string& relay_addr, const std::string& onion,
                         const std::optional<std::string>& direct) {
    const RelayAccess access = relay_access_from_env();
    if (access.difficulty > 15)
        out("computing proof of work (" + std::to_string(access.difficulty) + " bits per contact)…\n");
    // "-" (or an empty text) in the onion's place publishes the direct address alone.
    const Published done = dir_publish(profile, relay_addr, onion == "-" ? std::string{} : onion, direct, access,
                                       [](const std::string& name) { out("  ✓ published to " + quoted(name) + "\n"); });
    if (done.published == 0) {
        out("no contacts with an established pairwise root yet — connect to someone once, then re-run.\n");
        return;
    }
    const std::string skipped_text =
        done.skipped == 0 ? "" : " (" + std::to_string(done.skipped) + " skipped: no root yet)";
    out("✓ published your address to " + std::to_string(done.published) + " contact(s)" + skipped_text +
        " — they can now find you by identity.\n");
}

void print_unresolved(const std::string& contact, const Resolution& r) {
    // Handles only the not-found cases; for a Found resolution nothing is printed, and callers
    // check for Found before calling this.
    if (std::holds_alternative<UnknownContact>(r))
        out("no pinned contact named " + quoted(contact) + " (run 'contacts' to list them).\n");
    else if (std::holds_alternative<NoRoot>(r))
        out("no pairwise root for " + quoted(contact) + " yet — connect to them once (handshake) before resolving.\n");
    else if (std::holds_alternative<NotFound>(r))
        out("(no current directory record for " + quoted(contact) + " — have they published one?)\n");
}

void dir_lookup_command(Profile& profile, const std::string& relay_addr, const std::string& contact) {
    const Resolution r = resolve(profile, relay_addr, contact);
    const Found* found = std::get_if<Found>(&r);
    if (found == nullptr) return print_unresolved(contact, r);
    std::string text = "📇 " + quoted(contact) + " (" + key_fingerprint(found->identity) + ") — current address(es):\n";
    for (const directory::Address& a : found->record.addresses) {
        // Every address that is not an onion is listed as direct.
        if (a.kind == directory::AddressKind::Onion)
            text += "   onion:  " + display_safe(a.text) + "\n";
        else
            text += "   direct: " + display_safe(a.text) + "  (calls — reveals IP to you)\n";
    }
    out(text);
}

void rotate_command(Profile& profile, const std::string& relay_addr) {
    Rotated done;
    // `done` is filled inside the coroutine and read after run_blocking returns.
    run_blocking([&]() -> net::awaitable<void> { done = co_await rotate_async(profile, relay_addr); });
    out("✓ identity rotated to " + done.fingerprint + "; " + std::to_string(done.notified) +
        " contact(s) notified.\n" + "  next: run 'dir-publish " + display_safe(relay_addr) +
        " <onion> [ip]' so contacts resolve your new key.\n");
}

void rotate_check_command(Profile& profile, const std::string& relay_addr) {
    std::vector<RePinned> applied;
    run_blocking([&]() -> net::awaitable<void> { applied = co_await rotate_check_async(profile, relay_addr); });
    // An empty result means no contact has rotated.
    if (applied.empty()) {
        out("no contact identity rotations pending.\n");
        return;
    }
    std::string text;
    for (const RePinned& p : applied)
        text += "🔄 '" + display_safe(p.name) + "' rotated their identity → re-pinned to " + p.fingerprint + "\n";
    text += "--- applied " + std::to_string(applied.size()) +
            " identity rotation(s); re-verify out-of-band if unsure ---\n";
    out(text);
}

std::optional<std::string> refusal_hint(std::string_view reason) {
    // Reasons are matched exactly and case-sensitively. Any reason not listed yields nullopt,
    // leaving the caller without a hint.
    if (reason == "BadPow")
        return "the relay asks for more proof of work than this client did: set HYLDREX_RELAY_POW to the "
               "difficulty the relay was started with (its start-up line shows it as \"PoW N bits\").";
    if (reason == "BadCapability")
        return "this relay serves only holders of its access key: set HYLDREX_RELAY_KEY to the key the relay "
               "was started with (64 hex digits), or unset it for an open relay.";
    if (reason == "Stale")
        return "the relay found the request's time too far from its own: check this computer's clock; a proof "
               "of work that took minutes has the same effect, so a lower HYLDREX_RELAY_POW may help.";
    if (reason == "Replay")
        return "the relay has seen this very request before: run the command again to send a fresh one.";
    if (reason == "Full")
        return "the relay has no room for this message now (its store, or the space for this address, is full): "
               "try again later or use another relay.";
    if (reason == "unavailable")
        return "the relay cannot store anything at the moment: try again later.";
    if (reason == "malformed")
        return "the relay could not read the request: this program and the relay may be of different versions.";
    if (reason == "unknown")
        return "the relay did not recognise the request: this program and the relay may be of different versions.";
    return std::nullopt;
}

}  // namespace hyldrex::demo
