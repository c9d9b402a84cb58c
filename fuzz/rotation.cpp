// Fuzz target: migration records from relay bytes. Parsing takes exactly 192
// bytes and gives them back unchanged; verification never accepts a record
// about another key, names only the record's own new key, and a blob opens
// only under its key.
#include <hyldrex/rotation.hpp>

#include <cstdlib>

using namespace hyldrex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in{data, size};

    // Relay blobs are outside bytes too: under a key nobody else holds nothing opens.
    const std::array<uint8_t, 32> key{0x42};
    if (open_migration_blob(key, in)) std::abort();

    const auto rec = MigrationRecord::from_bytes(in);
    if (rec.has_value() != (size == migration_record_size)) std::abort();
    if (!rec) return 0;
    if (rec->to_bytes() != Bytes(in.begin(), in.end())) std::abort();

    // Checked against its own old key it goes through both signature checks.
    if (const auto new_pub = verify_migration(*rec, rec->old_pub); new_pub && *new_pub != rec->new_pub) std::abort();
    IdentityPublic other = rec->old_pub;
    other[size % other.size()] ^= 1;
    if (verify_migration(*rec, other)) std::abort();
    return 0;
}
