// The gui command through the built program: its banner, the browser it
// starts, a served request, and a bind address in use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testing.hpp"

namespace hyldrex::test {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

EnvChanges with(EnvChanges extra) {
    EnvChanges env = clean_env;
    env.emplace_back("HYLDREX_RELAY", std::nullopt);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

/// The banner's address line: "      http://ADDR/?token=<64 hex>".
const std::regex banner_url{"\\n      http://([0-9.:]+)/\\?token=([0-9a-f]{64})\\n"};

/// The address `gui` printed: the bind address text and the token.
std::pair<std::string, std::string> printed_address(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, banner_url)) return {};
    return {m[1], m[2]};
}

std::string banner(const std::string& said, const std::string& addr, const std::string& token) {
    return "\n  " + said + "\n      http://" + addr + "/?token=" + token +
           "\n  (only this address opens the page, for as long as this server runs;"
           "\n   keep this window open while you use it; close it to quit)\n\n";
}

/// The line `gui` prints about its direct listener, without a relay set.
const std::regex direct_line{"gui: direct chats on 127\\.0\\.0\\.1:[0-9]+; no relay set, so contacts are not told where "
                             "\\(set one in the page's settings\\)\n"};

/// `out` without the direct listener's line, which must be there once.
std::string without_direct_line(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, direct_line)) return "<no direct listener line in: " + out + ">";
    return m.prefix().str() + m.suffix().str();
}

http::response<http::string_body> get(uint16_t port, const std::string& target, const std::string& cookie = {}) {
    net::io_context io;
    net::ip::tcp::socket s{io};
    s.connect({net::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
}

/// Opens the printed address as a browser would: the cookie it sets.
std::string sign_in(uint16_t port, const std::string& token) {
    const auto entry = get(port, "/?token=" + token);
    EXPECT_EQ(entry.result_int(), 303);
    const std::string set{entry[http::field::set_cookie]};
    return set.substr(0, set.find(';'));
}

TEST(Gui, PrintsTheAddressWithANewTokenAtEachStartAndServesOnlyWithIt) {
    TempDir dir;
    std::vector<std::string> tokens;
    for (int start = 0; start < 2; ++start) {
        const uint16_t port = free_port();
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        Process gui({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", "1"}}));
        ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "close it to quit)\n\n"));
        ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "(set one in the page's settings)\n"));
        const auto [printed, token] = printed_address(gui.out());
        EXPECT_EQ(printed, addr);
        EXPECT_EQ(without_direct_line(gui.out()), banner("hyldrex GUI ready — open this address in your browser:", addr, token));
        tokens.push_back(token);
        EXPECT_EQ(get(port, "/api/config").result_int(), 401);
        const std::string config = get(port, "/api/config", sign_in(port, token)).body();
        EXPECT_TRUE(config.starts_with("{\"relay\":\"\",\"strict\":false,")) << config;
        gui.kill();
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

TEST(Gui, SaysWhetherItStartedTheBrowserAndGivesItTheAddressWithItsToken) {
    TempDir dir, bin, empty;
    // A stand-in for the desktop's opener: it reports how it was called on
    // the standard output it shares with the server.
    {
        std::ofstream f{bin.file("xdg-open")};
        f << "#!/bin/sh\necho \"opener got $# argument(s): $*\"\n";
    }
    ::chmod(bin.file("xdg-open").c_str(), 0755);
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    {
        Process gui({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", std::nullopt}, {"PATH", bin.path()}}));
        ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "close it to quit)\n\n"));
        ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "(set one in the page's settings)\n"));
        const std::string token = printed_address(gui.out()).second;
        // The opener shares the standard output: its line comes before or after the banner.
        const std::string opened = "opener got 1 argument(s): http://" + addr + "/?token=" + token + "\n";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (gui.out().find(opened) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::string out = without_direct_line(gui.out());
        const auto at = out.find(opened);
        ASSERT_NE(at, std::string::npos) << out;
        out.erase(at, opened.size());
        EXPECT_EQ(out, banner("hyldrex GUI ready — opening your browser on:", addr, token));
        gui.kill();
    }
    {
        // No opener on the PATH: the banner says so instead of promising a browser.
        Process gui({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", std::nullopt}, {"PATH", empty.path()}}));
        ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "close it to quit)\n\n"));
        ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "(set one in the page's settings)\n"));
        const std::string token = printed_address(gui.out()).second;
        EXPECT_EQ(without_direct_line(gui.out()), banner("hyldrex GUI ready — no browser could be started (xdg-open); open this address "
                                    "in your browser:", addr, token));
        gui.kill();
    }
}

TEST(Gui, AFailedAcceptIsLoggedAndTheServerGoesOn) {
    TempDir dir;
    const uint16_t port = free_port();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // Few file descriptors: a handful of idle connections use them all up.
    Process gui({"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" gui \"$1\"", demo_bin(), addr}, dir.path(),
                with({{"HYLDREX_NO_BROWSER", "1"}}));
    ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "close it to quit)\n\n"));
    const std::string token = printed_address(gui.out()).second;
    const std::string cookie = sign_in(port, token);
    {
        net::io_context io;
        std::vector<net::ip::tcp::socket> idle;
        for (int i = 0; i < 40; ++i) {
            idle.emplace_back(io);
            idle.back().connect({net::ip::address_v4::loopback(), port});
        }
        EXPECT_TRUE(gui.wait_for(Process::Stream::Err, "gui: accepting a connection failed: Too many open files (still serving)\n"))
            << gui.err();
    }
    // The idle connections are gone: the server answers again.
    EXPECT_EQ(get(port, "/api/config", cookie).result_int(), 200);
    gui.kill();
}

TEST(Gui, AnAddressInUseFailsWithTheSystemsErrorAndPrintsNothing) {
    TempDir dir;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    Process first({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", "1"}}));
    ASSERT_TRUE(first.wait_for(Process::Stream::Out, "close it to quit)"));
    const RunResult second = run({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", "1"}}));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "error: listening on " + addr + ": Address already in use\n");
    first.kill();
}

}  // namespace
}  // namespace hyldrex::test
