// The browser server's decisions on a request, apart from its sockets.
#include "gui/gui_routes.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <boost/beast/websocket/rfc6455.hpp>

#include <hyldrex/bytes.hpp>

#include "session/payload.hpp"

namespace hyldrex::demo {
namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

bool valid_utf8(std::string_view s) {
    // Decoding with replacement changes exactly the texts that are not valid UTF-8.
    return utf8_lossy(as_bytes(s)) == s;
}

HttpResponse respond(const HttpRequest& req, http::status status, std::string body, std::string_view type) {
    HttpResponse res{status, req.version()};
    if (!type.empty()) res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

HttpResponse json_ok(const HttpRequest& req, std::string body) {
    return respond(req, http::status::ok, std::move(body), "application/json");
}

HttpResponse json_err(const HttpRequest& req, std::string_view msg, http::status status = http::status::bad_request) {
    return respond(req, status, "{\"error\":" + json_str(msg) + "}", "application/json");
}

struct RouteEntry {
    std::string_view path;
    std::optional<http::verb> method;  // nothing: any method
    Route route;
};

constexpr RouteEntry routes[] = {
    {"/", http::verb::get, Route::Index},
    {"/api/whoami", http::verb::get, Route::Whoami},
    {"/api/config", http::verb::get, Route::Config},
    {"/api/contacts", http::verb::get, Route::Contacts},
    {"/api/verify", http::verb::post, Route::Verify},
    {"/api/accept-key", http::verb::post, Route::AcceptKey},
    {"/api/invite/create", http::verb::post, Route::InviteCreate},
    {"/api/invite/request", http::verb::post, Route::InviteRequest},
    {"/api/invite/accept", http::verb::post, Route::InviteAccept},
    {"/api/rotate", http::verb::post, Route::Rotate},
    {"/api/rotate/check", http::verb::post, Route::RotateCheck},
    {"/ws", std::nullopt, Route::WebSocket},
};

net::awaitable<HttpResponse> invite_request(const HttpRequest& req, const RouteHandlers& handlers) {
    // Relay, invite and name, one a line; the name keeps any further lines.
    const std::string_view body = req.body();
    const auto first = body.find('\n');
    const auto second = first == std::string_view::npos ? first : body.find('\n', first + 1);
    if (second == std::string_view::npos) co_return json_err(req, "need relay, invite and name");
    std::string relay{trim(body.substr(0, first))};
    std::string invite{trim(body.substr(first + 1, second - first - 1))};
    std::string name{trim(body.substr(second + 1))};
    std::optional<std::string> failure;
    try {
        co_return json_ok(req, co_await handlers.invite_request(std::move(relay), std::move(invite), std::move(name)));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    co_return json_err(req, *failure);
}

/// The page's "They match" button: the body is the contact's name. The page
/// tells the person the contact is verified only when this answers so.
HttpResponse verify(const HttpRequest& req, const RouteHandlers& handlers) {
    const std::string name{trim(req.body())};
    if (name.empty()) return json_err(req, "need a contact name");
    if (!handlers.verify(name)) return json_err(req, "no pinned contact named '" + name + "'");
    return json_ok(req, "{\"verified\":" + json_str(name) + "}");
}

/// The page's "Accept the new key" button: the body is the contact's name.
/// Its pinned key is forgotten (the history stays), so the next chat pins the
/// key the contact now presents as new and unverified.
HttpResponse accept_key(const HttpRequest& req, const RouteHandlers& handlers) {
    const std::string name{trim(req.body())};
    if (name.empty()) return json_err(req, "need a contact name");
    if (!handlers.accept_key(name)) return json_err(req, "no pinned contact named '" + name + "'");
    return json_ok(req, "{\"accepted\":" + json_str(name) + "}");
}

net::awaitable<HttpResponse> relay_flow(const HttpRequest& req, RelayFlow flow, const RouteHandlers& handlers) {
    std::string relay{trim(req.body())};
    if (relay.empty()) co_return json_err(req, "need a relay address");
    // With no pending invites there is nothing to ask the relay.
    if (flow == RelayFlow::Accept && !handlers.invites_pending()) co_return json_ok(req, "{\"accepted\":[]}");
    std::optional<std::string> failure;
    try {
        co_return json_ok(req, co_await handlers.relay_flow(flow, std::move(relay)));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    co_return json_err(req, *failure);
}

net::awaitable<HttpResponse> handle(const HttpRequest& req, Route route, const RouteHandlers& handlers) {
    switch (route) {
    case Route::Index: {
        HttpResponse res = respond(req, http::status::ok, handlers.page(), "text/html; charset=utf-8");
        res.set("content-security-policy", page_csp);
        co_return res;
    }
    case Route::Whoami: co_return json_ok(req, handlers.whoami());
    case Route::Config: co_return json_ok(req, handlers.config());
    case Route::Contacts: co_return json_ok(req, handlers.contacts());
    case Route::Verify: co_return verify(req, handlers);
    case Route::AcceptKey: co_return accept_key(req, handlers);
    case Route::InviteCreate: co_return json_ok(req, handlers.invite_create());
    case Route::InviteRequest: co_return co_await invite_request(req, handlers);
    case Route::InviteAccept: co_return co_await relay_flow(req, RelayFlow::Accept, handlers);
    case Route::Rotate: co_return co_await relay_flow(req, RelayFlow::Rotate, handlers);
    case Route::RotateCheck: co_return co_await relay_flow(req, RelayFlow::RotateCheck, handlers);
    case Route::WebSocket: break;
    }
    co_return json_err(req, "expected a WebSocket upgrade");
}

}  // namespace

std::string json_str(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

void limit_request(HttpRequestParser& parser) {
    parser.header_limit(header_limit);
    parser.body_limit(body_limit);
}

HttpResponse too_large(const HttpRequest& head) {
    HttpResponse res = respond(head, http::status::payload_too_large, "", "");
    res.keep_alive(false);
    return res;
}

Site::Site(const std::string& bind, uint16_t port) {
    const std::string p = std::to_string(port);
    std::string host = bind;
    if (const auto colon = bind.rfind(':'); colon != std::string::npos) host = bind.substr(0, colon);
    for (const std::string& h : {host, std::string{"localhost"}, std::string{"127.0.0.1"}, std::string{"[::1]"}})
        hosts_.push_back(lower(h + ":" + p));
    hosts_.push_back(lower(bind));
}

std::optional<std::string_view> Site::refusal(const HttpRequest& req) const {
    // One Host, and at most one Origin: with two, this check and whatever
    // reads the request later could each take a different one.
    if (req.count(http::field::host) != 1) return "unknown host";
    const std::string host = lower(req[http::field::host]);
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return "unknown host";
    // The page's own origin is this server under the name the browser used.
    const std::size_t origins = req.count(http::field::origin);
    if (origins > 1) return "cross-origin request refused";
    if (origins == 1 && lower(req[http::field::origin]) != "http://" + host) return "cross-origin request refused";
    return std::nullopt;
}

std::variant<Route, http::status> find_route(const HttpRequest& req) {
    for (const RouteEntry& r : routes) {
        if (req.target() != r.path) continue;
        if (r.method && req.method() != *r.method) return http::status::method_not_allowed;
        return r.route;
    }
    return http::status::not_found;
}

std::variant<HttpResponse, Route> screen(const Site& site, const HttpRequest& req) {
    if (auto why = site.refusal(req)) return json_err(req, *why, http::status::forbidden);
    const auto route = find_route(req);
    if (const auto* status = std::get_if<http::status>(&route)) return respond(req, *status, "", "");
    const Route r = std::get<Route>(route);
    if (r == Route::WebSocket && boost::beast::websocket::is_upgrade(req)) return r;
    if (!valid_utf8(req.body())) return json_err(req, "request body is not valid UTF-8");
    if (r == Route::WebSocket) return json_err(req, "expected a WebSocket upgrade");
    return r;
}

net::awaitable<HttpResponse> answer(const HttpRequest& req, Route route, const RouteHandlers& handlers) {
    std::optional<std::string> failure;
    try {
        co_return co_await handle(req, route, handlers);
    } catch (const std::exception& e) {
        // The profile could not be read: the page shows why.
        failure = error_text(e);
    }
    co_return json_err(req, *failure, http::status::internal_server_error);
}

}  // namespace hyldrex::demo
