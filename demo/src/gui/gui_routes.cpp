// The browser server's decisions on a request, apart from its sockets.
#include "gui/gui_routes.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <boost/beast/websocket/rfc6455.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/secret.hpp>

#include "session/payload.hpp"

namespace hyldrex::demo {
namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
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

/// What a browser without the cookie is shown at "/".
constexpr std::string_view locked_page =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>hyldrex</title></head>\n"
    "<body style=\"background:#0d1418;color:#e9edef;font:16px/1.5 system-ui,sans-serif;padding:32px;max-width:560px\">"
    "<h1 style=\"font-size:22px\">hyldrex</h1>\n"
    "<p>This page opens only from the address that <b>hyldrex-demo gui</b> printed when it started: "
    "it ends in <b>/?token=</b> followed by 64 letters and digits.</p>\n"
    "<p>Open that address in this browser. If the server was started again since, it printed a new one.</p>"
    "</body></html>\n";

HttpResponse locked(const HttpRequest& req, bool page) {
    if (!page) return json_err(req, "not signed in: open the address hyldrex-demo gui printed", http::status::unauthorized);
    HttpResponse res = respond(req, http::status::unauthorized, std::string{locked_page}, "text/html; charset=utf-8");
    res.set("content-security-policy", page_csp);
    return res;
}

/// The entry address answers with the cookie and sends the browser on to "/",
/// so that the token leaves the address bar and the history.
HttpResponse enter(const HttpRequest& req, const Access& access) {
    HttpResponse res = respond(req, http::status::see_other, "", "");
    res.set(http::field::location, "/");
    res.set(http::field::set_cookie, access.set_cookie());
    res.set(http::field::cache_control, "no-store");
    return res;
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
    {"/api/settings", http::verb::post, Route::Settings},
    {"/api/contacts", http::verb::get, Route::Contacts},
    {"/api/verify", http::verb::post, Route::Verify},
    {"/api/contacts/rename", http::verb::post, Route::Rename},
    {"/api/accept-key", http::verb::post, Route::AcceptKey},
    {"/api/invite/create", http::verb::post, Route::InviteCreate},
    {"/api/invite/request", http::verb::post, Route::InviteRequest},
    {"/api/invite/accept", http::verb::post, Route::InviteAccept},
    {"/api/rotate", http::verb::post, Route::Rotate},
    {"/api/rotate/check", http::verb::post, Route::RotateCheck},
    {"/api/conversations", http::verb::get, Route::Conversations},
    {"/api/requests/accept", http::verb::post, Route::RequestAccept},
    {"/api/requests/refuse", http::verb::post, Route::RequestRefuse},
    {"/ws", std::nullopt, Route::WebSocket},
};

net::awaitable<HttpResponse> invite_request(const HttpRequest& req, const RouteHandlers& handlers) {
    // Relay, invite and name, one a line, and optionally a fourth line: the
    // name the requester offers to be called by.
    const std::string_view body = req.body();
    const auto first = body.find('\n');
    const auto second = first == std::string_view::npos ? first : body.find('\n', first + 1);
    if (second == std::string_view::npos) co_return json_err(req, "need relay, invite and name");
    const auto third = body.find('\n', second + 1);
    std::string relay{trim(body.substr(0, first))};
    std::string invite{trim(body.substr(first + 1, second - first - 1))};
    std::string name{trim(body.substr(second + 1, third == std::string_view::npos ? third : third - second - 1))};
    std::string offered{third == std::string_view::npos ? std::string_view{} : trim(body.substr(third + 1))};
    std::optional<std::string> failure;
    try {
        co_return json_ok(req, co_await handlers.invite_request(std::move(relay), std::move(invite), std::move(name),
                                                                std::move(offered)));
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

/// The body is a setting's name and its new value, one a line.
HttpResponse set_setting(const HttpRequest& req, const RouteHandlers& handlers) {
    const std::string_view body = req.body();
    const auto nl = body.find('\n');
    const std::string name{trim(body.substr(0, nl))};
    const std::string value{nl == std::string_view::npos ? std::string_view{} : trim(body.substr(nl + 1))};
    if (name.empty()) return json_err(req, "need a setting's name");
    try {
        return json_ok(req, handlers.set(name, value));
    } catch (const std::exception& e) {
        return json_err(req, error_text(e));
    }
}

/// The body is the contact's present name and the new one, one a line.
HttpResponse rename(const HttpRequest& req, const RouteHandlers& handlers) {
    const std::string_view body = req.body();
    const auto nl = body.find('\n');
    if (nl == std::string_view::npos) return json_err(req, "need the contact's name and the new name");
    const std::string from{trim(body.substr(0, nl))}, to{trim(body.substr(nl + 1))};
    if (from.empty() || to.empty()) return json_err(req, "need the contact's name and the new name");
    try {
        handlers.rename(from, to);
    } catch (const std::exception& e) {
        return json_err(req, error_text(e));
    }
    return json_ok(req, "{\"name\":" + json_str(to) + "}");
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

/// A chat request answered: the body is its id, and for an accept a line
/// feed and the name to give the caller.
HttpResponse answer_request(const HttpRequest& req, bool accept, const RouteHandlers& handlers) {
    const std::string_view body = req.body();
    const auto nl = body.find('\n');
    const std::string id{trim(body.substr(0, nl))};
    const std::string name{nl == std::string_view::npos ? std::string_view{} : trim(body.substr(nl + 1))};
    if (id.empty()) return json_err(req, "need the request's id");
    if (!accept) {
        if (!handlers.request_refuse(id)) return json_err(req, "no such request (it was answered, or it expired)");
        return json_ok(req, "{\"refused\":" + json_str(id) + "}");
    }
    if (name.empty()) return json_err(req, "need a name for them");
    try {
        return json_ok(req, "{\"contact\":" + json_str(handlers.request_accept(id, name)) + "}");
    } catch (const std::exception& e) {
        return json_err(req, error_text(e));
    }
}

net::awaitable<HttpResponse> relay_flow(const HttpRequest& req, RelayFlow flow, const RouteHandlers& handlers) {
    std::string relay{trim(req.body())};
    if (relay.empty()) co_return json_err(req, "need a relay address");
    // With no pending invites there is nothing to ask the relay.
    if (flow == RelayFlow::Accept && !handlers.invites_pending())
        co_return json_ok(req, "{\"accepted\":[],\"refused\":[],\"seen\":[]}");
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
    case Route::Settings: co_return set_setting(req, handlers);
    case Route::Contacts: co_return json_ok(req, handlers.contacts());
    case Route::Verify: co_return verify(req, handlers);
    case Route::Rename: co_return rename(req, handlers);
    case Route::AcceptKey: co_return accept_key(req, handlers);
    case Route::InviteCreate: co_return json_ok(req, handlers.invite_create());
    case Route::InviteRequest: co_return co_await invite_request(req, handlers);
    case Route::InviteAccept: co_return co_await relay_flow(req, RelayFlow::Accept, handlers);
    case Route::Rotate: co_return co_await relay_flow(req, RelayFlow::Rotate, handlers);
    case Route::RotateCheck: co_return co_await relay_flow(req, RelayFlow::RotateCheck, handlers);
    case Route::Conversations: co_return json_ok(req, handlers.conversations());
    case Route::RequestAccept: co_return answer_request(req, true, handlers);
    case Route::RequestRefuse: co_return answer_request(req, false, handlers);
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

Access::Access(uint16_t port, const std::array<uint8_t, 32>& token)
    : cookie_name_("hyldrex-" + std::to_string(port)), token_(to_hex(token)) {}

Access Access::random(uint16_t port) {
    std::array<uint8_t, 32> t{};
    random_fill(t);
    Access a{port, t};
    wipe(t);
    return a;
}

std::string Access::set_cookie() const {
    return cookie_name_ + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/";
}

bool Access::matches(std::string_view value) const {
    if (value.size() != token_.size()) return false;
    // In constant time: how much of a guess matched must not show in the timing.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < value.size(); ++i) diff |= static_cast<unsigned char>(value[i] ^ token_[i]);
    return diff == 0;
}

bool Access::admits(const HttpRequest& req) const {
    // Every Cookie field, every "name=value" pair in it; any one pair with
    // this server's name and token admits.
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
        std::string_view rest{it->value().data(), it->value().size()};
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != cookie_name_) continue;
            if (matches(trim(pair.substr(eq + 1)))) return true;
        }
    }
    return false;
}

bool Access::is_entry(std::string_view target) const {
    constexpr std::string_view prefix = "/?token=";
    return target.starts_with(prefix) && matches(target.substr(prefix.size()));
}

std::variant<Route, http::status> find_route(const HttpRequest& req) {
    for (const RouteEntry& r : routes) {
        if (req.target() != r.path) continue;
        if (r.method && req.method() != *r.method) return http::status::method_not_allowed;
        return r.route;
    }
    return http::status::not_found;
}

std::variant<HttpResponse, Route> screen(const Site& site, const Access& access, const HttpRequest& req) {
    if (auto why = site.refusal(req)) return json_err(req, *why, http::status::forbidden);
    const std::string_view target{req.target().data(), req.target().size()};
    if (req.method() == http::verb::get && target.starts_with("/?")) {
        // The page's address with its query: the entry address, or one whose
        // token is not this server's (an old one, from before a restart).
        if (access.is_entry(target)) return enter(req, access);
        return locked(req, true);
    }
    const auto route = find_route(req);
    if (const auto* status = std::get_if<http::status>(&route)) return respond(req, *status, "", "");
    const Route r = std::get<Route>(route);
    if (!access.admits(req)) return locked(req, r == Route::Index);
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
