// The event loop of one command: run an asynchronous operation to its end.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace hyldrex::demo {

namespace net = boost::asio;

/// Builds a multi-threaded event loop (one thread per core), runs `op` on it to
/// completion while the calling thread waits, and tears the loop down. An
/// error of the operation is thrown again as a Failure carrying its message.
void run_blocking(std::function<net::awaitable<void>()> op);
/// The same on `threads` worker threads.
void run_blocking(std::function<net::awaitable<void>()> op, unsigned threads);

/// The message of any exception as the user sees it: a system error gives the
/// operating system's text, a Failure its own chain.
std::string error_text(const std::exception& e);

}  // namespace hyldrex::demo
