// A real `hyldrex-demo relay` on a free loopback port, for tests of the
// commands that talk to one, with the client environment that matches it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "testing.hpp"

namespace hyldrex::test {

/// The proof-of-work difficulty of test relays and their clients: low, so
/// that tests stay quick, but not zero, so a solved stamp is still needed.
constexpr const char* test_relay_pow = "2";

/// The environment of a client of a test relay: no profile chosen, strict mode
/// off, the test relay's difficulty and no access key.
inline EnvChanges relay_client_env() {
    EnvChanges env = clean_env;
    env.emplace_back("HYLDREX_RELAY_POW", test_relay_pow);
    env.emplace_back("HYLDREX_RELAY_KEY", std::nullopt);
    return env;
}

/// An open relay with its snapshot in its own temporary directory; the
/// process (ended by its PID) goes before the directory. `pow` is its
/// proof-of-work difficulty (the test default unless a test needs another).
class RelayProcess {
public:
    explicit RelayProcess(std::string pow = test_relay_pow) : addr_("127.0.0.1:" + std::to_string(free_port())) {
        EnvChanges env = clean_env;
        env.emplace_back("HYLDREX_RELAY_POW", std::move(pow));
        env.emplace_back("HYLDREX_RELAY_KEY", std::nullopt);
        env.emplace_back("HYLDREX_RELAY_DATA", dir_.file("relay-store.bin"));
        p_ = std::make_unique<Process>(std::vector<std::string>{demo_bin(), "relay", addr_}, dir_.path(), env);
        if (!p_->wait_for(Process::Stream::Out, "oblivious relay on " + addr_))
            throw std::runtime_error("relay did not start: " + p_->err());
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    const std::string& addr() const { return addr_; }
    Process& process() { return *p_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string addr_;
    std::unique_ptr<Process> p_;
};

}  // namespace hyldrex::test
