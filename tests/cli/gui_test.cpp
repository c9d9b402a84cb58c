// The gui command through the built program: its banner, the browser it
// starts, a served request, and a bind address in use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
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

EnvChanges with(EnvChanges extra) {
    EnvChanges env = clean_env;
    env.emplace_back("HYLDREX_RELAY", std::nullopt);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string banner(const std::string& addr) {
    return "\n  hyldrex GUI ready — opening your browser:\n      http://" + addr +
           "\n  (keep this window open while you use it; close it to quit)\n\n";
}

std::string get_body(uint16_t port, const std::string& target) {
    net::io_context io;
    net::ip::tcp::socket s{io};
    s.connect({net::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.body();
}

TEST(Gui, PrintsTheBannerWithTheBindAddressAndServes) {
    TempDir dir;
    const uint16_t port = free_port();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    Process gui({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", "1"}}));
    ASSERT_TRUE(gui.wait_for(Process::Stream::Out, "close it to quit)\n\n"));
    EXPECT_EQ(gui.out(), banner(addr));
    EXPECT_EQ(get_body(port, "/api/config"), "{\"relay\":\"\"}");
    gui.kill();
}

TEST(Gui, StartsTheBrowserOnTheAddressAsItsOnlyArgument) {
    TempDir dir, bin;
    // A stand-in for the desktop's opener: it reports how it was called on
    // the standard output it shares with the server.
    {
        std::ofstream f{bin.file("xdg-open")};
        f << "#!/bin/sh\necho \"opener got $# argument(s): $*\"\n";
    }
    ::chmod(bin.file("xdg-open").c_str(), 0755);
    const std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    Process gui({demo_bin(), "gui", addr}, dir.path(), with({{"HYLDREX_NO_BROWSER", std::nullopt}, {"PATH", path}}));
    EXPECT_TRUE(gui.wait_for(Process::Stream::Out, "opener got 1 argument(s): http://" + addr + "\n"));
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
