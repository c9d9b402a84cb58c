// The passphrase mailbox: `send` and `recv` through a relay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hyldrex::demo {

void mailbox_send(const std::string& relay_addr, const std::string& passphrase, const std::string& message);
void mailbox_recv(const std::string& relay_addr, const std::string& passphrase);
/// `recv` with the hour number taken from `epoch` (called once per hour pulled).
void mailbox_recv_at(const std::string& relay_addr, const std::string& passphrase,
                     const std::function<uint64_t()>& epoch);

}  // namespace hyldrex::demo
