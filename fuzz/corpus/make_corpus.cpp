// Writes the seed inputs of every fuzz target: a few valid encodings of what
// each target decodes, one directory per target under the directory given
// (fuzz/corpus). Run it again when a format changes:
//   build-fuzz/make_fuzz_corpus fuzz/corpus
#include <hyldrex/contacts.hpp>
#include <hyldrex/directory.hpp>
#include <hyldrex/handshake.hpp>
#include <hyldrex/invite.hpp>
#include <hyldrex/ratchet.hpp>
#include <hyldrex/relay.hpp>
#include <hyldrex/rotation.hpp>
#include <hyldrex/store.hpp>
#include <hyldrex/wire.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/invite_codec.hpp"
#include "profile/invite_secrets.hpp"
#include "session/payload.hpp"
#include "relay/relay_journal.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;
namespace fs = std::filesystem;

fs::path root;

void put(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put(const std::string& target, const std::string& name, std::string_view text) {
    put(target, name, as_bytes(text));
}

Bytes seq(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
        return 2;
    }
    root = argv[1];
    const std::array<uint8_t, 32> seed_a{1}, seed_b{2};
    const Identity alice_id = Identity::from_seed(seed_a), bob_id = Identity::from_seed(seed_b);
    const std::array<uint8_t, 32> key{0x5a, 1, 2, 3};

    // The handshake messages and frame headers.
    auto [state, hello] = handshake::responder_init();
    const Bytes hello_bytes = encode_hello(hello);
    put("wire_fuzz", "hello", hello_bytes);
    auto init = handshake::initiator_step_auth(hello, alice_id);
    put("wire_fuzz", "auth_reply", encode_auth_reply(init.reply));
    put("wire_fuzz", "reply", encode_reply(init.reply.reply));
    auto finished = handshake::responder_finish_auth(std::move(state), init.reply, bob_id);
    put("wire_fuzz", "confirm", encode_auth_confirm(finished->confirm));
    put("wire_fuzz", "header", *encode_frame(static_cast<uint8_t>(FrameType::Chat), {}));

    // Chat frames and payloads.
    Ratchet sender = Ratchet::init_initiator(seed_a, x25519_public(seed_b));
    const Bytes chat_frame = encode_ratchet(*sender.encrypt(text_payload("hello"), as_bytes(chat_ad)));
    put("ratchet_fuzz", "text", chat_frame);
    put("payload", "text", text_payload("hello, world"));
    put("payload", "file_start", file_start_payload("notes.txt", 1234));
    put("payload", "file_chunk", file_chunk_payload(as_bytes("some bytes of a file")));
    put("payload", "file_end", file_end_payload());
    put("payload", "steering", text_payload("bell\x07 esc\x1b[2J \xe2\x80\xae rtl"));
    // A conversation: alice sends a text, bob reads it and sends a file start,
    // alice reads it, a flipped frame, fuzzed bytes, a cut frame.
    put("chat", "conversation",
        seq({{0, 0, 0, 5}, Bytes{'h', 'e', 'l', 'l', 'o'}, {2, 0}, {1, 0, 1, 5}, Bytes{'a', '.', 't', 'x', 't'}, {3, 0},
             {4, 0, 0, 7}, {6, 4, 1, 2, 3, 4}, {8, 0, 6}, {0, 0, 2, 3, 9, 9, 9}, {0, 0, 3, 0}, {2, 1}, {2, 0}}));

    // Relay requests, blob lists and the relay store's files.
    Request req;
    req.token[0] = 7;
    req.timestamp = 1'700'000'000;
    req.salt = 42;
    put("relay_fuzz", "deposit", encode_request(req, as_bytes("blob")));
    const Bytes blobs[] = {Bytes{1, 2, 3}, Bytes{}, Bytes(40, 9)};
    put("relay_fuzz", "blobs", encode_blobs(std::span<const Bytes>{blobs}));
    Relay relay{RelayPolicy{}};
    relay.import_entry(req.token, 1'700'000'000, Bytes{1, 2, 3});
    relay.import_entry(req.token, 1'700'000'010, Bytes{4});
    relay.import_entry(RelayToken{9}, 1'700'000'020, Bytes(20, 5));
    const Bytes snapshot = snapshot_bytes(relay);
    put("relay_store", "snapshot", snapshot);
    const RelayEntry back[] = {{Bytes{1, 2}, 1'700'000'000}};
    put("relay_store", "records",
        seq({journal_deposit(req.token, 1'700'000'030, as_bytes("more")), journal_take(req.token, {1'700'000'040, 100}, 2),
             journal_put_back(req.token, back)}));
    // A run: deposits under two tokens, a pull, a put-back, an accepted
    // request, a sweep, a deposit, another accepted request.
    put("relay_store", "run", Bytes{0, 1, 3, 'a', 'b', 'c', 24, 2, 2, 'x', 'y', 2, 1, 60, 3, 0, 5, 1, 0x42, 30,
                                    4, 99, 0, 70, 1, 'z', 5, 1, 7, 200});

    // Contacts, message logs and the identity file.
    Contacts book;
    book.verify_or_pin("alice", alice_id.public_key());
    book.verify_or_pin("bob", bob_id.public_key());
    book.establish_root("bob", PairwiseRoot{3});
    book.mark_verified("bob");
    put("contacts_fuzz", "book", book.to_bytes());
    MessageLog log;
    log.append(Direction::Sent, 1'700'000'000'000, "hello");
    log.append(Direction::Received, 1'700'000'001'000, "héllo back");
    put("store_fuzz", "log", log.to_bytes());
    put("identity", "seed", seed_a);
    // Sealed under a key of its own: the target's key must open nothing it did not seal.
    put("identity", "sealed", alice_id.to_encrypted(std::array<uint8_t, 32>{0x77}));

    // Invites: the records, the text and the secret file.
    auto [inv, secret] = invite::create_invite_pair(alice_id);
    const Bytes invite_bytes = inv.to_bytes();
    put("invite", "invite", invite_bytes);
    put("invite", "secret", secret.to_bytes().view());
    const auto requested = invite::request_friend(inv, bob_id);
    put("invite", "request", requested->request.to_bytes());
    const auto accepted = invite::accept_friend(secret, alice_id, requested->request);
    put("invite", "accept", accepted->accept.to_bytes());
    put("invite_text", "invite", "  " + hex(invite_bytes) + "\n");
    put("invite_text", "short", "0123456789abcdefABCDEF");
    const auto secret_bytes = secret.to_bytes();
    const Bytes secrets[] = {Bytes(secret_bytes.view().begin(), secret_bytes.view().end()), Bytes{1, 2, 3}};
    put("invite_secrets", "two", invite_secrets_bytes(secrets));

    // Directory records and migration records.
    const directory::Address addresses[] = {directory::Address::direct("127.0.0.1:4000"),
                                            directory::Address::onion("example.onion")};
    directory::AddressRecord record{alice_id.public_key(), 5, 1'800'000'000, {addresses[0], addresses[1]}};
    put("directory_fuzz", "body", *directory::serialize(record));
    put("directory_fuzz", "blob",
        directory::publish(key, alice_id, 5, 1'800'000'000, addresses, 470'000)->blob);
    put("rotation", "record", create_migration(alice_id, bob_id).to_bytes());

    // Frame streams: capacity, largest piece, views, then whole and partial frames.
    put("frames", "two_frames",
        seq({{40, 3, 0x55}, *encode_frame(4, as_bytes("hi")), *encode_frame(1, Bytes(100, 7)), Bytes{1, 4, 0, 0}}));
    put("frames", "refused", seq({{0, 17, 0}, *encode_frame(4, {}), Bytes{2, 4, 0, 0, 0, 1}}));
    put("frames", "too_large", seq({{255, 5, 0xff}, *encode_frame(6, Bytes(9, 1)), Bytes{1, 4, 0, 1, 0, 1}}));
    return 0;
}
