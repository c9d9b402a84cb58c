// Profile files in the working directory, sealed under one storage key per process.
#include "profile.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <hyldrex/crypto.hpp>
#include <hyldrex/keystore.hpp>

#include "failure.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view invites_label = "hyldrex/invites-at-rest/v1";

}  // namespace

std::string profile() {
    const char* v = std::getenv("HYLDREX_PROFILE");
    if (v == nullptr) return "default";
    std::string_view s{v};
    if (!is_utf8(as_bytes(s))) return "default";
    return std::string{s};
}

std::string data_file(std::string_view suffix) {
    return "hyldrex-" + profile() + "-" + std::string(suffix) + ".bin";
}

std::string history_file(std::string_view contact) {
    std::string safe;
    const auto bytes = as_bytes(contact);
    for (std::size_t i = 0; i < bytes.size();) {
        uint8_t c = bytes[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            safe += static_cast<char>(c);
            ++i;
            continue;
        }
        safe += '_';
        // One underscore for a whole multi-byte character.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        i += std::min(len, bytes.size() - i);
    }
    return "hyldrex-" + profile() + "-history-" + safe + ".bin";
}

KeyView storage_key() {
    static Secret<32> key = DevFileKeyStore{data_file("devkey")}.storage_key();
    return key.view();
}

void write_profile_file(const std::string& path, std::span<const uint8_t> data) { write_private(path, data); }

Identity load_or_create_identity() {
    const std::string path = data_file("identity");
    if (auto blob = read_file(path)) {
        if (auto id = Identity::from_encrypted(storage_key(), *blob)) return std::move(*id);
    }
    Identity id = Identity::generate();
    save_identity(id);
    return id;
}

void save_identity(const Identity& id) { write_profile_file(data_file("identity"), id.to_encrypted(storage_key())); }

std::string fingerprint(std::span<const uint8_t, 32> key) {
    std::string out;
    for (int g = 0; g < 4; ++g) {
        if (g) out += ' ';
        out += hex(key.subspan(static_cast<std::size_t>(2 * g), 2));
    }
    return out;
}

std::string identity_fingerprint(const Identity& id) { return fingerprint(id.public_key()); }

std::vector<Bytes> load_invite_secrets() {
    std::vector<Bytes> out;
    auto blob = read_file(data_file("invites"));
    if (!blob) return out;
    auto plain = open(storage_key(), zero_nonce, as_bytes(invites_label), *blob);
    if (!plain) return out;
    ByteReader r{*plain};
    while (r.remaining() >= 4) {
        const uint32_t n = r.u32_be();
        if (r.remaining() < n) break;  // a truncated last record is dropped
        auto s = r.take(n);
        out.emplace_back(s.begin(), s.end());
    }
    wipe(*plain);
    return out;
}

void save_invite_secret(std::span<const uint8_t> secret) {
    std::vector<Bytes> all = load_invite_secrets();
    all.emplace_back(secret.begin(), secret.end());
    ByteWriter w;
    for (const auto& s : all) {
        w.put_u32_be(static_cast<uint32_t>(s.size()));
        w.put(s);
    }
    Bytes plain = std::move(w).finish();
    write_profile_file(data_file("invites"), seal(storage_key(), zero_nonce, as_bytes(invites_label), plain));
    wipe(plain);
    for (auto& s : all) wipe(s);
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

uint64_t now_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void print_whoami() {
    Identity id = load_or_create_identity();
    out("profile:         " + profile() + "\n");
    out("your identity:   " + identity_fingerprint(id) + "\n");
    out("full public key: " + hex(id.public_key()) + "\n");
}

}  // namespace hyldrex::demo
