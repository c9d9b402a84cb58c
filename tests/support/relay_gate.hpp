// A gate in front of a relay that lets only the first connections through: a
// relay that fails part-way through a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "relay_process.hpp"
#include "testing.hpp"

namespace hyldrex::test {

/// "127.0.0.1:{port}".
std::string loopback_addr(uint16_t port);

/// Passes the first `pass` connections through to the relay at `relay_addr`
/// and closes every later one as soon as it is accepted.
class RelayGate {
public:
    RelayGate(const std::string& relay_addr, int pass);
    ~RelayGate();
    RelayGate(const RelayGate&) = delete;
    RelayGate& operator=(const RelayGate&) = delete;
    const std::string& addr() const { return addr_; }

private:
    void serve();
    void pump(int client);

    uint16_t relay_port_;
    int pass_;
    int listen_fd_ = -1;
    std::string addr_;
    std::thread thread_;
};

}  // namespace hyldrex::test
