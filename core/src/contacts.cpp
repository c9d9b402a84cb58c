// The contact book and its file form: version byte, then per entry
// name length (16 bits), name, key, verified byte, root flag and optional root.
#include <hyldrex/contacts.hpp>

#include "at_rest.hpp"

namespace hyldrex {

PinCheck Contacts::verify_or_pin(const std::string& name, const IdentityPublic& pubkey) {
    auto it = map_.find(name);
    if (it == map_.end()) {
        map_.emplace(name, Entry{pubkey, false, std::nullopt});
        return {PinCheck::Kind::New, {}};
    }
    if (equal_ct(it->second.pubkey, pubkey)) return {PinCheck::Kind::Known, {}};
    return {PinCheck::Kind::Changed, it->second.pubkey};
}

bool Contacts::establish_root(const std::string& name, const PairwiseRoot& root) {
    auto it = map_.find(name);
    if (it == map_.end() || it->second.root) return false;
    it->second.root = root;
    return true;
}

bool Contacts::rotate_identity(const std::string& name, const IdentityPublic& key) {
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    it->second.pubkey = key;
    return true;
}

bool Contacts::mark_verified(const std::string& name) {
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    it->second.verified = true;
    return true;
}

bool Contacts::remove(const std::string& name) { return map_.erase(name) > 0; }

std::optional<IdentityPublic> Contacts::get(const std::string& name) const {
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return it->second.pubkey;
}

std::optional<PairwiseRoot> Contacts::root(const std::string& name) const {
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return it->second.root;
}

bool Contacts::is_verified(const std::string& name) const {
    auto it = map_.find(name);
    return it != map_.end() && it->second.verified;
}

std::vector<ContactView> Contacts::entries() const {
    std::vector<ContactView> out;
    out.reserve(map_.size());
    for (const auto& [name, e] : map_) out.push_back({name, e.pubkey, e.verified});
    return out;
}

Bytes Contacts::to_bytes() const {
    ByteWriter w;
    w.put_u8(1);
    for (const auto& [name, e] : map_) {
        // Names that cannot be represented are refused before they reach the
        // book (see the callers); this guards the file form all the same.
        if (name.size() > max_contact_name) fatal("contact name longer than 65535 bytes in the book");
        w.put_u16_be(static_cast<uint16_t>(name.size()));
        w.put(as_bytes(name));
        w.put(e.pubkey);
        w.put_u8(e.verified ? 1 : 0);
        if (e.root) {
            w.put_u8(1);
            w.put(*e.root);
        } else {
            w.put_u8(0);
        }
    }
    return std::move(w).finish();
}

std::optional<Contacts> Contacts::from_bytes(std::span<const uint8_t> plain) {
    ByteReader r{plain};
    if (r.u8() != 1 || r.failed()) return std::nullopt;
    Contacts book;
    while (r.remaining() > 0) {
        const uint16_t len = r.u16_be();
        auto name = r.take(len);
        if (r.failed() || !is_utf8(name)) return std::nullopt;
        Entry e;
        r.copy(e.pubkey);
        const uint8_t verified = r.u8();
        const uint8_t flag = r.u8();
        if (r.failed() || verified > 1 || flag > 1) return std::nullopt;
        e.verified = verified == 1;
        if (flag == 1) {
            PairwiseRoot root{};
            r.copy(root);
            if (r.failed()) return std::nullopt;
            e.root = root;
        }
        // A name that occurs twice: the later entry wins.
        book.map_[std::string(name.begin(), name.end())] = e;
    }
    return book;
}

Bytes Contacts::to_encrypted(KeyView storage_key) const {
    return seal_record(*this, storage_key, contacts_at_rest_label);
}

std::optional<Contacts> Contacts::from_encrypted(KeyView storage_key, std::span<const uint8_t> blob) {
    return open_record<Contacts>(storage_key, contacts_at_rest_label, blob);
}

}  // namespace hyldrex
