// The browser interface: a local web server with the page, a JSON API over
// the invite, rotation and contact operations, and one chat per WebSocket.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/tcp.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

constexpr std::string_view default_gui_bind = "127.0.0.1:8088";

/// Set (to any value) to keep `gui` from starting a browser.
constexpr const char* no_browser_env = "HYLDREX_NO_BROWSER";

class Access;

/// Serves HTTP on `acceptor` until the acceptor is closed. `bind` is the
/// address text it was bound with: a request is served only when its Host
/// names that address or a loopback name with the bound port, and, when it
/// carries an Origin, only from the page's own origin; then only with the
/// cookie of `access`. A failed accept (too many open files, say) is written
/// to standard error and the server goes on after a short pause.
net::awaitable<void> serve_gui(Profile& profile, tcp::acceptor& acceptor, std::string bind, const Access& access);

/// The `gui` command: binds to `bind`, makes the access token, starts the
/// browser on the address with the token (unless HYLDREX_NO_BROWSER is set),
/// prints what it did and the address, and serves until the process ends.
/// Throws Failure when binding fails.
void run_gui(Profile& profile, const std::string& bind);

}  // namespace hyldrex::demo
