// run_blocking: one io_context per command, one worker thread per core.
#include "base/loop.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "base/failure.hpp"

namespace hyldrex::demo {
namespace {
std::mutex& output_lock() {
    static std::mutex m;
    return m;
}
void write_locked(std::FILE* f, std::string_view text) {
    std::lock_guard lock{output_lock()};
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}
}  // namespace

void out(std::string_view text) { write_locked(stdout, text); }
void err(std::string_view text) { write_locked(stderr, text); }

std::string error_text(const std::exception& e) {
    if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        if (se->code() == boost::asio::error::eof) return "connection closed by peer";
        return se->code().message();
    }
    return e.what();
}

void run_blocking(std::function<net::awaitable<void>()> op) {
    run_blocking(std::move(op), std::max(1u, std::thread::hardware_concurrency()));
}

void run_blocking(std::function<net::awaitable<void>()> op, unsigned threads) {
    threads = std::max(1u, threads);
    net::io_context ctx{static_cast<int>(threads)};
    std::exception_ptr failure;
    net::co_spawn(ctx, op(), [&](std::exception_ptr e) {
        failure = e;
        ctx.stop();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { ctx.run(); });
    for (auto& t : workers) t.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& e) {
            throw Failure{error_text(e)};
        }
    }
}

}  // namespace hyldrex::demo
