// Fuzz target: the browser server's handling of raw request bytes, through
// the request parser with the server's bounds, the Host and Origin checks,
// the route table and the routes' body checks, to the answers. The routes'
// handlers are stand-ins that record their calls and echo what they are
// given. Nothing may crash or leak; every answer has a status the server
// gives and survives a write and a read; a JSON answer parses as JSON; a
// request from another site (a Host that is not the bind address or a
// loopback name, or an Origin that is not the page's own) is refused with 403
// and reaches no handler; the entry address with the server's token alone
// sets the cookie; and a request without the cookie reaches no handler.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "gui/gui_routes.hpp"

namespace {

using namespace hyldrex::demo;
namespace beast = boost::beast;

void require(bool ok) {
    if (!ok) std::abort();
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

constexpr std::string_view stand_in_page = "<!doctype html><p>page</p>";

/// Handlers that count their calls; every other call of one fails, alternately
/// as a flow's failure (with the text it was given) and as an unreadable profile.
struct Recorder {
    int calls = 0;
    RouteHandlers handlers;

    Recorder() {
        auto tick = [this] { return ++calls % 2 == 0; };
        handlers.page = [this] {
            ++calls;
            return std::string{stand_in_page};
        };
        handlers.whoami = [tick] {
            if (tick()) throw Failure{"cannot read identity"};
            return std::string{"{\"profile\":\"p\",\"identity\":\"fp\"}"};
        };
        handlers.config = [tick] {
            if (tick()) throw Failure{"cannot read config"};
            return std::string{"{\"relay\":\"\"}"};
        };
        handlers.contacts = [tick] {
            if (tick()) throw Failure{"cannot read contacts"};
            return std::string{"{\"contacts\":[]}"};
        };
        handlers.verify = [tick](const std::string& name) {
            if (tick()) throw Failure{"cannot read contacts"};
            return !name.empty() && name.front() == 'a';
        };
        handlers.accept_key = [tick](const std::string& name) {
            if (tick()) throw Failure{"cannot read contacts"};
            return !name.empty() && name.front() == 'a';
        };
        handlers.invite_create = [tick] {
            if (tick()) throw Failure{"cannot write invite"};
            return std::string{"{\"invite\":\"00\"}"};
        };
        handlers.set = [tick](const std::string& name, const std::string& value) {
            if (tick()) throw Failure{"no setting named '" + name + "'"};
            return "{\"" + std::string{name == "relay" ? "relay" : "other"} + "\":" + json_str(value) + "}";
        };
        handlers.rename = [tick](const std::string& from, const std::string& to) {
            if (tick()) throw Failure{"no pinned contact named '" + from + "'"};
        };
        handlers.invite_request = [tick](std::string relay, std::string invite, std::string name,
                                         std::string offered) -> net::awaitable<std::string> {
            if (tick()) throw Failure{"malformed invite: " + invite};
            co_return "{\"peer\":" + json_str(relay) + ",\"sas\":" + json_str(name) +
                ",\"offered\":" + json_str(offered) + "}";
        };
        handlers.invites_pending = [tick] { return tick(); };
        handlers.relay_flow = [tick](RelayFlow flow, std::string relay) -> net::awaitable<std::string> {
            if (tick()) throw Failure{"cannot reach " + relay};
            co_return "{\"accepted\":[{\"name\":" + json_str(relay) + ",\"sas\":\"x\"}]}";
        };
    }
};

/// Whether a server bound with `bind` (port 8088) may serve `req`, read
/// independently of the server: one Host field, naming the bind address or a
/// loopback name with the port, and at most one Origin field, "http://" and that Host.
bool from_own_site(const HttpRequest& req, std::string_view bind) {
    std::optional<std::string> host;
    int hosts = 0;
    for (const auto& f : req) {
        if (f.name() != http::field::host) continue;
        ++hosts;
        const std::string h = lower(f.value());
        if (h != lower(bind) && h != "localhost:8088" && h != "127.0.0.1:8088" && h != "[::1]:8088") return false;
        host = h;
    }
    if (hosts != 1) return false;
    int origins = 0;
    for (const auto& f : req) {
        if (f.name() != http::field::origin) continue;
        if (++origins > 1 || lower(f.value()) != "http://" + *host) return false;
    }
    return true;
}

/// The server's token in these runs (32 bytes of 0xab) and its cookie's name.
constexpr uint8_t token_byte = 0xab;
constexpr std::string_view token_hex = "abababababababababababababababababababababababababababababababab";
constexpr std::string_view cookie_name = "hyldrex-8088";

std::string_view trim_ws(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

/// Whether some Cookie field holds a "hyldrex-8088=<token>" pair, read
/// independently of the server.
bool brings_cookie(const HttpRequest& req) {
    for (const auto& f : req) {
        if (f.name() != http::field::cookie) continue;
        std::string_view rest{f.value().data(), f.value().size()};
        for (;;) {
            const auto semi = rest.find(';');
            const std::string_view pair = rest.substr(0, semi);
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && trim_ws(pair.substr(0, eq)) == cookie_name &&
                trim_ws(pair.substr(eq + 1)) == token_hex)
                return true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return false;
}

/// The answer written as the server writes it and read back as a browser reads it.
void check_written(const HttpResponse& res) {
    std::ostringstream wire;
    wire << res;
    const std::string text = wire.str();
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(net::buffer(text), ec);
    require(!ec && parser.is_done());
    const HttpResponse back = parser.release();
    require(back.result() == res.result() && back.body() == res.body());
}

/// Checks of every answer: a status the server gives, JSON where it says so.
void check_answer(const HttpResponse& res) {
    switch (res.result_int()) {
    case 200: case 303: case 400: case 401: case 403: case 404: case 405: case 413: case 500: break;
    default: require(false);
    }
    check_written(res);
    if (res[http::field::content_type] == "application/json") {
        const auto json = nlohmann::json::parse(res.body(), nullptr, false);
        require(!json.is_discarded() && json.is_object());
        if (res.result_int() != 200) require(json.size() == 1 && json["error"].is_string());
    } else if (res[http::field::content_type] == "text/html; charset=utf-8") {
        // The page, or the short page that says how to sign in.
        require(res["content-security-policy"] == page_csp);
        if (res.result_int() == 200) require(res.body() == stand_in_page);
        else require(res.result_int() == 401 && res.body() != stand_in_page && !res.body().empty());
    } else if (res.result_int() == 303) {
        // The entry address: the cookie, and on to "/" without the token.
        require(res.body().empty() && res[http::field::location] == "/");
        require(res[http::field::set_cookie] ==
                std::string{cookie_name} + "=" + std::string{token_hex} + "; HttpOnly; SameSite=Strict; Path=/");
    } else {
        // The routing layer's own refusals carry no body.
        require(res.body().empty());
        require(res.result_int() == 404 || res.result_int() == 405 || res.result_int() == 413);
    }
}

net::io_context& context() {
    static net::io_context ctx;
    return ctx;
}

/// Serves the requests in `input` one after another, as one connection would.
void serve(std::string_view input, std::string_view bind) {
    const Site site{std::string{bind}, 8088};
    std::array<uint8_t, 32> token;
    token.fill(token_byte);
    const Access access{8088, token};
    require(access.cookie_name() == cookie_name && access.token() == token_hex);
    Recorder rec;
    while (!input.empty()) {
        HttpRequestParser parser;
        limit_request(parser);
        parser.eager(true);
        boost::system::error_code ec;
        while (!parser.is_done()) {
            // A request cut short waits for bytes that never come: nothing is answered.
            if (input.empty()) return;
            input.remove_prefix(parser.put(net::buffer(input.data(), input.size()), ec));
            if (ec == http::error::need_more) return;
            if (ec) break;
        }
        if (ec == http::error::body_limit) {
            const HttpResponse res = too_large(parser.get());
            require(res.result_int() == 413 && !res.keep_alive());
            check_answer(res);
            return;
        }
        // Anything else that is not a whole request closes the connection unanswered.
        if (ec) return;
        const HttpRequest req = parser.release();
        const bool own = from_own_site(req, bind);
        const bool cookie = brings_cookie(req);
        const std::string_view target{req.target().data(), req.target().size()};
        const bool query_page = req.method() == http::verb::get && target.starts_with("/?");
        const bool entry = query_page && target == "/?token=" + std::string{token_hex};
        const int before = rec.calls;

        auto screened = screen(site, access, req);
        if (const Route* route = std::get_if<Route>(&screened)) {
            require(own && cookie && !query_page);
            if (*route == Route::WebSocket) return;  // the WebSocket takes the connection over
            std::optional<HttpResponse> answered;
            auto& ctx = context();
            ctx.restart();
            net::co_spawn(ctx, answer(req, *route, rec.handlers), [&](std::exception_ptr e, HttpResponse res) {
                require(!e);
                answered = std::move(res);
            });
            ctx.run();
            require(answered.has_value());
            screened = std::move(*answered);
        }
        const HttpResponse& res = std::get<HttpResponse>(screened);
        check_answer(res);
        // Refused exactly when it comes from another site.
        require(own == (res.result_int() != 403));
        // The cookie is set exactly at the entry address with this server's token.
        if (own && query_page) require(res.result_int() == (entry ? 303 : 401));
        require((res.result_int() == 303) == (own && entry));
        // Without the cookie only the site check, the entry address and the
        // route table answer, and no handler runs.
        if (own && !query_page && !cookie) {
            const int s = res.result_int();
            require(s == 401 || s == 404 || s == 405);
        }
        if (own && cookie) require(res.result_int() != 401);
        if (!own || !cookie || query_page) require(rec.calls == before);
        if (res.result_int() == 404 || res.result_int() == 405) require(rec.calls == before);
        if (!res.keep_alive()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    // A server on the loopback address, and one on every address.
    serve(input, "127.0.0.1:8088");
    serve(input, "0.0.0.0:8088");
    return 0;
}
