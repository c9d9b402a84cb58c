// The browser server's decisions on a request, apart from its sockets: the
// parser's bounds, who may ask (Host and Origin), the route table, the checks
// before a handler runs, and the JSON answers of the handlers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/loop.hpp"

namespace hyldrex::demo {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using HttpRequestParser = http::request_parser<http::string_body>;

/// `text` as a JSON string: in double quotes, with tab, line feed, carriage
/// return, double quote and backslash escaped by a backslash, every other
/// character below U+0020 as \u00xx, and everything else copied unchanged.
std::string json_str(std::string_view text);

/// Request bodies are short texts (an invite is 2,688 characters).
constexpr std::size_t body_limit = 64 * 1024;
/// A request's start line and header fields together.
constexpr std::size_t header_limit = 8 * 1024;

/// The content-security-policy the page is served with.
constexpr std::string_view page_csp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'none'; base-uri 'none'; form-action 'none'";

/// Gives `parser` the server's bounds on the header and the body.
void limit_request(HttpRequestParser& parser);

/// The answer to a request whose body passed `body_limit` (413, closing the
/// connection); `head` is what the parser read of it.
HttpResponse too_large(const HttpRequest& head);

/// The Host values this server answers to: the bind address text, and the
/// bind host and loopback names with the bound port. Anything else is
/// another site's name pointed at this address.
class Site {
public:
    /// `bind` is the address text the server was bound with, `port` the port it got.
    Site(const std::string& bind, uint16_t port);

    /// Nothing when the request may be served; otherwise the refusal's message.
    std::optional<std::string_view> refusal(const HttpRequest& req) const;

private:
    std::vector<std::string> hosts_;  // lower case
};

/// Who may use the server: whoever opened the address it printed. At start
/// the server makes a random 32-byte token, valid for its whole life; opening
/// "/?token=<64 hex>" sets a cookie carrying it, and every other request must
/// bring that cookie back. The cookie's name carries the port, since browsers
/// do not keep cookies apart by port and two servers may run side by side.
/// Other users of the machine reach 127.0.0.1 too: loopback alone is no check.
class Access {
public:
    Access(uint16_t port, const std::array<uint8_t, 32>& token);
    /// A fresh token from the OS random source.
    static Access random(uint16_t port);

    /// "hyldrex-<port>".
    const std::string& cookie_name() const { return cookie_name_; }
    /// The token as 64 lower-case hex digits.
    const std::string& token() const { return token_; }
    /// The path the server prints and opens: "/?token=<64 hex>".
    std::string entry_target() const { return "/?token=" + token_; }
    /// The Set-Cookie value of a request that opened the entry address.
    std::string set_cookie() const;

    /// Whether the request's Cookie fields carry this server's cookie with the token.
    bool admits(const HttpRequest& req) const;
    /// Whether `target` is "/?token=" with this server's token.
    bool is_entry(std::string_view target) const;

private:
    bool matches(std::string_view value) const;
    std::string cookie_name_;
    std::string token_;
};

enum class Route {
    Index, Whoami, Config, Settings, Contacts, Verify, Rename, AcceptKey, InviteCreate, InviteRequest, InviteAccept, Rotate, RotateCheck,
    Conversations, RequestAccept, RequestRefuse, WebSocket
};

/// The route of a request's method and target, or the status that refuses it (404 or 405).
std::variant<Route, http::status> find_route(const HttpRequest& req);

/// What the server answers before any handler runs, in this order: 403 for
/// another site; the entry address ("/?token=...") answered with the cookie
/// and a redirect to "/"; 404 or 405 from the route table; 401 without the
/// cookie (a short page for "/", a JSON error elsewhere, the WebSocket
/// upgrade included); 400 for a body that is not UTF-8 or for "/ws" without
/// an upgrade. Otherwise the route whose handler serves the request
/// (WebSocket only for an upgrade request).
std::variant<HttpResponse, Route> screen(const Site& site, const Access& access, const HttpRequest& req);

/// The flows whose request body is a relay address only.
enum class RelayFlow { Accept, Rotate, RotateCheck };

/// What the routes do with the page, the profile and the network. The server
/// passes handlers that read and write the profile; a test passes its own.
/// Each gives its JSON answer's body; one that throws is answered with an error.
struct RouteHandlers {
    std::function<std::string()> page;
    std::function<std::string()> whoami;
    std::function<std::string()> config;
    /// Changes the setting `name` to `value` and gives the new config answer;
    /// throws Failure with why a value is refused.
    std::function<std::string(const std::string& name, const std::string& value)> set;
    std::function<std::string()> contacts;
    /// Marks the named contact verified; false when no contact has that name.
    std::function<bool(const std::string& name)> verify;
    /// Forgets the named contact's pinned key, keeping its history; false when no contact has that name.
    std::function<bool(const std::string& name)> accept_key;
    std::function<std::string()> invite_create;
    /// Gives the contact `from` the name `to`; throws Failure with why it cannot.
    std::function<void(const std::string& from, const std::string& to)> rename;
    /// `offered` is the name the requester offers to be called by (may be empty).
    std::function<net::awaitable<std::string>(std::string relay, std::string invite, std::string name,
                                              std::string offered)>
        invite_request;
    /// Whether any invite is pending or any sent request waits for its
    /// accept; accepting asks the relay only then.
    std::function<bool()> invites_pending;
    std::function<net::awaitable<std::string>(RelayFlow flow, std::string relay)> relay_flow;
    /// The conversations and the waiting chat requests, for the list (the
    /// page asks every few seconds, which also tells it the server is there).
    std::function<std::string()> conversations;
    /// Accepts chat request `id` under `name`; gives the contact's name.
    /// Throws Failure with why it cannot.
    std::function<std::string(const std::string& id, const std::string& name)> request_accept;
    /// Refuses chat request `id`; false when there is no such request.
    std::function<bool(const std::string& id)> request_refuse;
};

/// Runs the handler of a screened request. A failure of the invite or relay
/// flows is answered 400 with its message; any other failure (a profile file
/// that cannot be read) 500.
net::awaitable<HttpResponse> answer(const HttpRequest& req, Route route, const RouteHandlers& handlers);

}  // namespace hyldrex::demo
