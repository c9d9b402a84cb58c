// The passphrase mailbox commands: `send` deposits a sealed message under the
// hour's token, `recv` pulls this hour's and the previous hour's.
#include <string>

#include "clients/mailbox.hpp"

#include <hyldrex/mailbox.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "session/payload.hpp"
#include "clients/relay_client.hpp"

namespace hyldrex::demo {

void mailbox_send(const std::string& relay_addr, const std::string& passphrase, const std::string& message) {
    const Secret<32> queue = mailbox::queue_secret_from_passphrase(passphrase);
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    const Secret<32> key = mailbox::box_key(queue.view());
    const RelayToken token = mailbox::token(queue.view(), current_epoch());
    const Bytes blob = mailbox::seal_message(key.view(), as_bytes(message));
    if (difficulty >= 16) out("computing proof of work (" + std::to_string(difficulty) + " bits)…\n");
    run_blocking([&]() -> net::awaitable<void> { co_await relay_deposit(relay_addr, access, difficulty, token, blob); });
    out("✓ deposited a sealed message under token " + hex8(token) + "… — the relay cannot read it.\n" +
        "  your peer pulls it with:  recv " + display_safe(relay_addr) + " <same passphrase>\n");
}

void mailbox_recv(const std::string& relay_addr, const std::string& passphrase) {
    mailbox_recv_at(relay_addr, passphrase, [] { return current_epoch(); });
}

void mailbox_recv_at(const std::string& relay_addr, const std::string& passphrase,
                     const std::function<uint64_t()>& epoch) {
    const Secret<32> queue = mailbox::queue_secret_from_passphrase(passphrase);
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    const Secret<32> key = mailbox::box_key(queue.view());
    unsigned count = 0;
    run_blocking([&]() -> net::awaitable<void> {
        // This hour first, then the one before (the clock is read again for it).
        for (int back = 0; back < 2; ++back) {
            const uint64_t hour = epoch() - static_cast<uint64_t>(back);
            const auto blobs = co_await relay_pull(relay_addr, access, difficulty, mailbox::token(queue.view(), hour));
            for (const Bytes& blob : blobs) {
                if (blob.size() < nonce_size) continue;
                auto plain = mailbox::open_message(key.view(), blob);
                if (!plain) {
                    out("[a blob failed to decrypt — wrong passphrase?]\n");
                    continue;
                }
                out("📬 " + display_safe(utf8_lossy(*plain)) + "\n");
                wipe(*plain);
                ++count;
            }
        }
    });
    if (count > 0)
        out("--- " + std::to_string(count) + " message(s) pulled and burned from the relay ---\n");
    else
        out("(no messages waiting for this queue)\n");
}

}  // namespace hyldrex::demo
