// The profile's storage key, kept raw in a private file.
#pragma once

#include <optional>
#include <string>

#include <hyldrex/bytes.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex::demo {

/// What a key store found in its place, and what it did about it.
enum class KeyFileState {
    Loaded,       ///< a 32-byte key was read
    Narrowed,     ///< a 32-byte key was read; others had access to it, now mode 0600 keeps them out
    Exposed,      ///< a 32-byte key was read; others have access and narrowing failed (`os_error`)
    Created,      ///< there was none: a fresh key was stored
    NotWritten,   ///< there was none and storing a fresh key failed (`os_error`); no key
    WrongLength,  ///< it holds some other number of bytes; no key, nothing written
    Symlink,      ///< it is a symbolic link, which is not followed; no key, nothing written
    NotRegular,   ///< a directory, device or pipe is in its place; no key, nothing written
    Unreadable,   ///< opening or reading failed (`os_error`); no key, nothing written
};

/// The outcome of asking a key store for the storage key.
struct KeyLoad {
    KeyFileState state = KeyFileState::Unreadable;
    std::optional<Secret<32>> key;  ///< present exactly with Loaded, Narrowed, Exposed, Created
    int os_error = 0;               ///< the errno value of Exposed, NotWritten and Unreadable
};

/// A provider of the 32-byte storage key. It creates a key only where there is
/// none, and never replaces or destroys one it cannot use: it says why instead.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual KeyLoad storage_key() = 0;
};

/// The key kept raw in one file of mode 0600. The file is opened without
/// following a symbolic link and at most 33 bytes of it are read, so nothing
/// in its place can make the read large or slow.
class DevFileKeyStore final : public KeyStore {
public:
    explicit DevFileKeyStore(std::string path) : path_(std::move(path)) {}
    KeyLoad storage_key() override;

private:
    KeyLoad read_existing(int fd);
    KeyLoad create();
    std::string path_;
};

}  // namespace hyldrex::demo
