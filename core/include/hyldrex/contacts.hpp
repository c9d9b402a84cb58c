// The contact book: identity keys pinned on first use, with their sealed file form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>

namespace hyldrex {

constexpr std::string_view contacts_at_rest_label = "hyldrex/contacts-at-rest/v1";
/// A name must fit the 16-bit length field of the file form.
constexpr std::size_t max_contact_name = 65535;

using PairwiseRoot = std::array<uint8_t, 32>;

struct Entry {
    IdentityPublic pubkey{};
    bool verified = false;
    std::optional<PairwiseRoot> root;
};

/// Outcome of checking a key against the book.
struct PinCheck {
    enum class Kind { New, Known, Changed };
    Kind kind;
    IdentityPublic pinned{};  // the key pinned before, for Changed
};

struct ContactView {
    std::string_view name;
    const IdentityPublic& pubkey;
    bool verified;
};

class Contacts {
public:
    /// Known if pinned to this key; Changed (book untouched) if pinned to
    /// another; otherwise pins it unverified without a root and says New.
    PinCheck verify_or_pin(const std::string& name, const IdentityPublic& pubkey);
    /// Sets the root only if the name exists and has none yet.
    bool establish_root(const std::string& name, const PairwiseRoot& root);
    /// Replaces the pinned key; verified flag and root stay.
    bool rotate_identity(const std::string& name, const IdentityPublic& key);
    bool mark_verified(const std::string& name);
    bool remove(const std::string& name);

    std::optional<IdentityPublic> get(const std::string& name) const;
    std::optional<PairwiseRoot> root(const std::string& name) const;
    bool is_verified(const std::string& name) const;
    /// Entries in ascending byte order of their names.
    std::vector<ContactView> entries() const;
    std::size_t len() const { return map_.size(); }
    bool is_empty() const { return map_.empty(); }

    /// The plaintext file form (version byte, then each entry).
    Bytes to_bytes() const;
    static std::optional<Contacts> from_bytes(std::span<const uint8_t> plaintext);
    Bytes to_encrypted(KeyView storage_key) const;
    static std::optional<Contacts> from_encrypted(KeyView storage_key, std::span<const uint8_t> blob);

private:
    std::map<std::string, Entry> map_;  // std::string compares by bytes
};

}  // namespace hyldrex
