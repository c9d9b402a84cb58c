// In-process helpers for the program's asynchronous code: two connected
// loopback sockets on one event loop, task results, and a matched pair of
// ratchets. Header only: it needs the program's headers, which the core
// tests do not link.
#pragma once

#include <chrono>
#include <future>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <hyldrex/crypto.hpp>
#include <hyldrex/ratchet.hpp>

#include "base/loop.hpp"

namespace hyldrex::test {

namespace net = boost::asio;

/// Two connected loopback sockets on one single-threaded event loop.
struct Loopback {
    net::io_context ctx;
    net::ip::tcp::socket a{ctx};
    net::ip::tcp::socket b{ctx};

    Loopback() {
        net::ip::tcp::acceptor acceptor{ctx, {net::ip::address_v4::loopback(), 0}};
        a.connect(acceptor.local_endpoint());
        b = acceptor.accept();
    }

    /// Starts a task; its result or exception comes through the future.
    template <typename T>
    std::future<T> spawn(net::awaitable<T> task) {
        return net::co_spawn(ctx, std::move(task), net::use_future);
    }
    /// Runs the loop until no task is left (at most 20 s).
    void settle() {
        ctx.restart();
        ctx.run_for(std::chrono::seconds(20));
    }
    void send_raw(net::ip::tcp::socket& from, std::span<const uint8_t> bytes) {
        net::write(from, net::buffer(bytes.data(), bytes.size()));
    }
};

/// The value of a finished task; throws if it did not finish.
template <typename T>
T value_of(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("task did not finish");
    return f.get();
}

/// The message a finished task failed with, "" for success, or a marker if it never finished.
template <typename T>
std::string failure_of(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "<did not finish>";
    try {
        f.get();
    } catch (const std::exception& e) {
        return demo::error_text(e);
    }
    return "";
}

/// The initiator's and the responder's ratchet of one fresh session key.
inline std::pair<Ratchet, Ratchet> matched_ratchets() {
    Secret<32> key;
    random_fill(key.mut());
    DhKeyPair resp = DhKeyPair::generate();
    const X25519Public pub = resp.public_key;
    return {Ratchet::init_initiator(key.view(), pub), Ratchet::init_responder(key.view(), std::move(resp.secret))};
}

}  // namespace hyldrex::test
