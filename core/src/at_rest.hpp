// Sealing of a record's plaintext file form under the storage key: a fresh
// nonce and the file's own label (see seal_at_rest). Plaintexts are wiped after use.
#pragma once

#include <optional>
#include <string_view>

#include <hyldrex/crypto.hpp>

namespace hyldrex {

template <typename Record>
Bytes seal_record(const Record& record, KeyView storage_key, std::string_view label) {
    Bytes plain = record.to_bytes();
    Bytes sealed = seal_at_rest(storage_key, label, plain);
    wipe(plain);
    return sealed;
}

template <typename Record>
std::optional<Record> open_record(KeyView storage_key, std::string_view label, std::span<const uint8_t> blob) {
    auto plain = open_at_rest(storage_key, label, blob);
    if (!plain) return std::nullopt;
    auto record = Record::from_bytes(*plain);
    wipe(*plain);
    return record;
}

}  // namespace hyldrex
