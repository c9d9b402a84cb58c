// The passphrase mailbox through a relay: `send` deposits, `recv` pulls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <hyldrex/relay.hpp>

#include "clients/relay_client.hpp"

namespace hyldrex::demo {

/// What `send` left on the relay.
struct MailboxSent {
    RelayToken token{};  // the hour's token the message went under
};

/// One blob pulled by `recv`.
struct MailboxItem {
    enum class Kind {
        Message,        // opened and not shown before: `text` holds it (invalid UTF-8 replaced)
        Undecryptable,  // did not open with this passphrase
        Replayed,       // opened, but this very blob was shown before
    };
    Kind kind;
    std::string text;
};

/// Pulls of one hour's token in one `recv`. An honest relay empties a token
/// well within this: a token holds at most its cap (8 MiB by default) and a
/// reply carries up to a frame (64 KiB), so 128 full replies; a relay that
/// still has more after this many is far larger than usual or is keeping the
/// client, which stops and says more may be waiting.
constexpr int mailbox_max_pulls = 256;

/// What `recv` pulled, beside the items reported as they came.
struct MailboxReceived {
    unsigned messages = 0;  // items of kind Message
    /// Why the record of shown messages could not be kept, if it could not:
    /// the messages were shown, but a replay of them would not be noticed.
    std::optional<std::string> not_remembered;
    /// A token still had blobs after the most pulls one `recv` makes of it:
    /// more may be waiting (or the relay would never have said it is empty).
    bool stopped_early = false;
};

/// Seals `message` under the passphrase's keys and deposits it under this
/// hour's token. Relay failures are thrown.
MailboxSent mailbox_send(const std::string& relay_addr, const std::string& passphrase, const std::string& message,
                         const RelayAccess& access);

/// Pulls this hour's token, then the previous hour's, each until the relay
/// has nothing left under it (at most mailbox_max_pulls pulls of each), and reports every
/// blob to `item` in order. A relay failure is thrown at once; the items
/// already reported stay reported.
///
/// Messages already shown are dropped as Replayed: the hashes of the blobs
/// shown from the current and the previous hour's token are kept in a file of
/// the queue's own, "hyldrex-mailbox-seen-{32 hex}.bin" in the working
/// directory, named and sealed by keys derived from the passphrase; it is
/// read, changed and written under an advisory lock on
/// "hyldrex-mailbox-lock-{32 hex}.bin", so concurrent `recv`s lose no entry.
MailboxReceived mailbox_recv(const std::string& relay_addr, const std::string& passphrase, const RelayAccess& access,
                             const std::function<void(const MailboxItem&)>& item);
/// `recv` with the hour number taken from `epoch` (called once per hour pulled).
MailboxReceived mailbox_recv_at(const std::string& relay_addr, const std::string& passphrase,
                                const RelayAccess& access, const std::function<void(const MailboxItem&)>& item,
                                const std::function<uint64_t()>& epoch);

/// The file that keeps what a queue has shown (see mailbox_recv).
std::string mailbox_seen_file(const std::string& passphrase);

}  // namespace hyldrex::demo
