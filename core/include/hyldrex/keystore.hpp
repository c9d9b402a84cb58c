// The profile's storage key and the private-file primitives it is kept with.
// This is the one module of the core that touches the file system.
#pragma once

#include <optional>
#include <string>

#include <hyldrex/bytes.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex {

/// Reads a whole file; nothing if it cannot be read.
std::optional<Bytes> read_file(const std::string& path);

/// Replaces `path` with `data` atomically: a temporary file in the same
/// directory, created with mode 0600, written, flushed to disk and renamed over
/// the old one. A failure leaves the old file whole. Returns whether it worked.
bool write_private(const std::string& path, std::span<const uint8_t> data);

/// A provider of the 32-byte storage key.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual Secret<32> storage_key() = 0;
};

/// The key kept raw in one file of mode 0600; a missing file or one of any
/// length but 32 is replaced by a fresh random key.
class DevFileKeyStore final : public KeyStore {
public:
    explicit DevFileKeyStore(std::string path) : path_(std::move(path)) {}
    Secret<32> storage_key() override;

private:
    std::string path_;
};

}  // namespace hyldrex
