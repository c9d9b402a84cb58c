// A relay process for tests, and a gate in front of a relay that lets only the
// first connections through: a relay that fails part-way through a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "testing.hpp"

namespace hyldrex::test {

/// "127.0.0.1:{port}".
std::string loopback_addr(uint16_t port);

/// `hyldrex-demo relay` on a fresh loopback port with proof-of-work difficulty
/// `pow` and no access key, its snapshot in a directory of its own; ready once
/// constructed.
struct RelayProcess {
    explicit RelayProcess(unsigned pow = 2);
    TempDir dir;
    std::string addr;
    std::unique_ptr<Process> p;
};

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
