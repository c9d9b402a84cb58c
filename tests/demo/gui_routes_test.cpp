// The browser server's decisions without sockets: who is refused, which route
// serves a request, what the routes' handlers are given, and their answers.
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/failure.hpp"
#include "gui/gui_routes.hpp"

namespace hyldrex::demo {
namespace {

using Fields = std::vector<std::pair<http::field, std::string>>;

// Builds a request as a client would send it, in HTTP/1.1 (Beast writes the version as 11). Fields
// go in with insert rather than set, so a field listed twice stays twice. The screening cases with
// two Host or two Origin fields, and the admission cases with two Cookie fields, rely on that.
HttpRequest make(http::verb method, std::string target, const Fields& fields, std::string body = {}) {
    HttpRequest req{method, target, 11};
    for (const auto& [f, v] : fields) req.insert(f, v);
    req.body() = std::move(body);
    // prepare_payload makes the length field match the body, so screen and the handlers see the
    // framing a parsed request would carry.
    req.prepare_payload();
    return req;
}

// The Host value these tests treat as the server's own. Its port matches the 8088 given to Site
// and Access, and changing one without the others turns the served cases into 403s.
const std::string own_host = "127.0.0.1:8088";

/// The server's access token in these tests, and the cookie that carries it.
const std::array<uint8_t, 32> token_bytes = [] {
    // i runs from 0 to 31, so the bytes are 0xa0 through 0xbf, which token_hex below spells as 64
    // lowercase hex digits; the two must change together.
    std::array<uint8_t, 32> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xa0 + i);
    return t;
}();
// The cookie's name carries the port, so this Access answers to "hyldrex-8088" and not to a cookie
// from a server on another port.
const Access access{8088, token_bytes};
const std::string token_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string good_cookie = "hyldrex-8088=" + token_hex;

/// The status of a request answered before any handler, or 0 when a route serves it.
int screened_status(const HttpRequest& req) {
    // screen yields either a finished response or the Route that would serve the request. A
    // response means the request was refused or answered before any handler ran; a Route maps to 0
    // here.
    const Site site{own_host, 8088};
    const auto s = screen(site, access, req);
    if (const auto* res = std::get_if<HttpResponse>(&s)) return res->result_int();
    return 0;
}

TEST(GuiScreen, RefusesOtherSitesAndServesThePageOwnOrigin) {
    const struct {
        Fields fields;
        int status;
    } cases[] = {
        {{{http::field::host, own_host}}, 0},
        {{{http::field::host, "LOCALHOST:8088"}, {http::field::origin, "http://localhost:8088"}}, 0},
        {{{http::field::host, "[::1]:8088"}}, 0},
        {{}, 403},                                                           // no Host at all
        {{{http::field::host, "evil.example:8088"}}, 403},                   // a rebound name
        {{{http::field::host, "127.0.0.1:9999"}}, 403},                      // another port
        {{{http::field::host, own_host}, {http::field::origin, "null"}}, 403},
        {{{http::field::host, own_host}, {http::field::origin, "http://localhost:8088"}}, 403},
        {{{http::field::host, own_host}, {http::field::origin, "https://127.0.0.1:8088"}}, 403},
        // Two of a field are refused even when the first would be served.
        {{{http::field::host, own_host}, {http::field::host, own_host}}, 403},
        {{{http::field::host, own_host}, {http::field::host, "evil.example:8088"}}, 403},
        {{{http::field::host, own_host}, {http::field::origin, "http://" + own_host}, {http::field::origin, "null"}}, 403},
    };
    for (const auto& c : cases) {
        Fields fields = c.fields;
        fields.emplace_back(http::field::cookie, good_cookie);
        const HttpRequest req = make(http::verb::get, "/api/contacts", fields);
        EXPECT_EQ(screened_status(req), c.status) << req;
    }
}

TEST(GuiAccess, OnlyTheCookieOfThisServersTokenAdmits) {
    // The token is the hex of the fixed bytes, the cookie's name carries the port, and the entry
    // address passes the token in its query.
    EXPECT_EQ(access.token(), token_hex);
    EXPECT_EQ(access.cookie_name(), "hyldrex-8088");
    EXPECT_EQ(access.entry_target(), "/?token=" + token_hex);
    // The token ends in "bf", so putting 'e' at index 63 gives a token of the right length that
    // differs only in its last digit.
    std::string other_token = token_hex;
    other_token[63] = 'e';
    const struct {
        std::vector<std::string> cookies;
        bool admitted;
    } cases[] = {
        {{good_cookie}, true},
        {{"theme=dark; " + good_cookie + "; x=1"}, true},
        {{"a=b", "  hyldrex-8088 = " + token_hex + " "}, true},           // in a second Cookie field
        {{"hyldrex-8088=" + other_token, good_cookie}, true},             // a stale one beside it
        {{}, false},
        {{"hyldrex-8088=" + other_token}, false},
        {{"hyldrex-8088=" + token_hex.substr(0, 63)}, false},
        {{"hyldrex-8088=" + token_hex + "0"}, false},
        {{"hyldrex-9999=" + token_hex}, false},                           // another server's name
        {{"hyldrex-8088"}, false},
        {{"token=" + token_hex}, false},
        {{"HYLDREX-8088=" + token_hex}, false},
    };
    // Each string becomes its own Cookie field. The cases show that pairs are split on ';' and
    // trimmed around name and value, and that the name is case sensitive. The value must match the
    // whole token, so 63 or 65 digits fail, and one matching pair anywhere admits, even beside a
    // stale one.
    for (const auto& c : cases) {
        Fields fields{{http::field::host, own_host}};
        for (const auto& v : c.cookies) fields.emplace_back(http::field::cookie, v);
        EXPECT_EQ(access.admits(make(http::verb::get, "/", fields)), c.admitted) << testing::PrintToString(c.cookies);
    }
    // Two starts make two tokens.
    EXPECT_NE(Access::random(8088).token(), Access::random(8088).token());
    EXPECT_EQ(Access::random(8088).token().size(), 64u);
}

TEST(GuiAccess, WithoutTheCookieThePageSaysWhatToOpenAndTheApiAndWebSocketAre401) {
    const Site site{own_host, 8088};
    // host defaults to own_host, so each case passes the Host check and reaches the cookie check.
    // upgrade adds the two fields that make the request a WebSocket upgrade.
    auto screened = [&](http::verb method, std::string target, bool cookie, bool upgrade = false,
                        std::string host = own_host) {
        Fields fields{{http::field::host, host}};
        if (cookie) fields.emplace_back(http::field::cookie, good_cookie);
        HttpRequest req = make(method, std::move(target), fields);
        if (upgrade) {
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "websocket");
        }
        return screen(site, access, req);
    };
    // Collapses screen's result to a status, with 0 for a request handed to a route.
    auto status = [](const std::variant<HttpResponse, Route>& s) {
        return std::holds_alternative<Route>(s) ? 0 : std::get<HttpResponse>(s).result_int();
    };
    const struct {
        http::verb method;
        std::string target;
        bool cookie, upgrade;
        int status;
    } cases[] = {
        {http::verb::get, "/", false, false, 401},
        {http::verb::get, "/", true, false, 0},
        {http::verb::get, "/api/contacts", false, false, 401},
        {http::verb::post, "/api/invite/create", false, false, 401},
        {http::verb::get, "/ws", false, true, 401},
        {http::verb::get, "/ws", true, true, 0},
        // The API takes no token in its address.
        {http::verb::get, "/api/contacts?token=" + token_hex, false, false, 404},
        {http::verb::get, "/ws?token=" + token_hex, false, true, 404},
        // The entry address, a wrong token in it, and an unknown path without the cookie.
        {http::verb::get, "/?token=" + token_hex, false, false, 303},
        {http::verb::get, "/?token=" + token_hex.substr(1), false, false, 401},
        {http::verb::get, "/?token=", false, false, 401},
        {http::verb::post, "/?token=" + token_hex, false, false, 404},
        {http::verb::get, "/nope", false, false, 404},
    };
    // The table shows what follows the Host check. The exact path, query included, is matched, so
    // an API address carrying ?token= is 404 rather than 401. Only a GET of "/" with the correct
    // token is the entry address (303). A wrong or empty token there answers 401, like the page
    // without the cookie.
    for (const auto& c : cases)
        EXPECT_EQ(status(screened(c.method, c.target, c.cookie, c.upgrade)), c.status) << c.target;

    // The Host check comes first, even for the entry address.
    EXPECT_EQ(status(screened(http::verb::get, "/?token=" + token_hex, false, false, "evil.example:8088")), 403);

    // The refusal depends on what was asked for: the page gets HTML pointing to the entry address,
    // and the API gets a JSON error body.
    const HttpResponse page = std::get<HttpResponse>(screened(http::verb::get, "/", false));
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("Open that address in this browser"), std::string::npos) << page.body();
    EXPECT_NE(page.body().find("/?token="), std::string::npos);
    const HttpResponse api = std::get<HttpResponse>(screened(http::verb::get, "/api/contacts", false));
    EXPECT_EQ(api[http::field::content_type], "application/json");
    EXPECT_EQ(api.body(), "{\"error\":\"not signed in: open the address hyldrex-demo gui printed\"}");

    // The entry address answers with a redirect to "/" that sets the cookie. HttpOnly keeps page
    // scripts from reading it, and SameSite=Strict keeps requests started by other sites from
    // carrying it.
    const HttpResponse entry = std::get<HttpResponse>(screened(http::verb::get, "/?token=" + token_hex, false));
    EXPECT_EQ(entry[http::field::location], "/");
    EXPECT_EQ(entry[http::field::set_cookie], "hyldrex-8088=" + token_hex + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(entry.body(), "");
}

TEST(GuiScreen, RoutesByExactPathAndMethodAndChecksTheBody) {
    // These fields pass both the Host and the cookie checks, so each case below is decided by
    // routing and body checks alone.
    const Fields own{{http::field::host, own_host}, {http::field::cookie, good_cookie}};
    const struct {
        http::verb method;
        std::string target, body;
        std::variant<Route, int> expected;
    } cases[] = {
        {http::verb::get, "/", "", Route::Index},
        {http::verb::get, "/api/whoami", "", Route::Whoami},
        {http::verb::post, "/api/verify", "ann", Route::Verify},
        {http::verb::get, "/api/verify", "", 405},
        {http::verb::post, "/api/accept-key", "ann", Route::AcceptKey},
        {http::verb::get, "/api/accept-key", "", 405},
        {http::verb::post, "/api/invite/request", "a\nb\nc", Route::InviteRequest},
        {http::verb::post, "/api/rotate/check", "", Route::RotateCheck},
        {http::verb::get, "/api/config/", "", 404},
        {http::verb::get, "/API/config", "", 404},
        {http::verb::get, "/api/config?x=1", "", 404},
        {http::verb::post, "/api/whoami", "", 405},
        {http::verb::get, "/api/rotate", "", 405},
        {http::verb::post, "/api/rotate", "\xc3\x28", 400},  // not UTF-8
        {http::verb::get, "/ws", "", 400},                   // /ws without an upgrade
    };
    const Site site{own_host, 8088};
    // expected holds either the Route a case must reach or the status of the response that must
    // come back instead.
    for (const auto& c : cases) {
        // The body goes into the request, so a body that fails screen's check (the UTF-8 case) is
        // answered 400 by screen itself, before any handler.
        const HttpRequest req = make(c.method, c.target, own, c.body);
        const auto s = screen(site, access, req);
        if (const Route* want = std::get_if<Route>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<Route>(s)) << c.target;
            EXPECT_EQ(std::get<Route>(s), *want) << c.target;
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(s)) << c.target;
            EXPECT_EQ(std::get<HttpResponse>(s).result_int(), std::get<int>(c.expected)) << c.target;
        }
    }
    // Any method upgrades on /ws.
    HttpRequest up = make(http::verb::get, "/ws", own);
    up.set(http::field::connection, "Upgrade");
    up.set(http::field::upgrade, "websocket");
    const auto s = screen(site, access, up);
    ASSERT_TRUE(std::holds_alternative<Route>(s));
    EXPECT_EQ(std::get<Route>(s), Route::WebSocket);
}

// The declared length is body_limit + 1 while only three bytes follow. The parser refuses on the
// header alone, so the bound holds before any body is read.
TEST(GuiScreen, ABodyPastTheBoundIsAnswered413AndClosesTheConnection) {
    const std::string wire = "POST /api/rotate HTTP/1.1\r\nHost: " + own_host +
                             "\r\nContent-Length: " + std::to_string(body_limit + 1) + "\r\n\r\nabc";
    // limit_request must be applied before the first put, because the parser compares the length
    // field with its limit while the header is parsed.
    HttpRequestParser parser;
    limit_request(parser);
    boost::system::error_code ec;
    parser.put(net::buffer(wire), ec);
    ASSERT_EQ(ec, http::error::body_limit);
    // too_large gets the partly parsed request from parser.get(). The answer is 413 with no body
    // and no keep-alive, because the unread body bytes are still on the connection.
    const HttpResponse res = too_large(parser.get());
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(res.body(), "");
}

/// Handlers that record what they were given; the flows fail when told to.
struct Recorder {
    // Each handler call in call order, as its kind and arguments joined with '|'. The tests
    // compare the list whole or count it.
    std::vector<std::string> calls;
    // What invites_pending reports; when it is false, InviteAccept answers without calling
    // relay_flow.
    bool pending = true;
    // When set, both relay coroutines throw a Failure with this message, which the answer passes
    // on as a 400 JSON error.
    std::optional<std::string> flow_failure;
    RouteHandlers handlers;

    // The recording handlers capture this, so a Recorder must stay where it was built; a copy
    // would keep logging into the original.
    Recorder() {
        handlers.page = [] { return std::string{"<p>"}; };
        // whoami always throws, which is how the tests reach the 500 answer for a profile failure.
        handlers.whoami = []() -> std::string { throw Failure{"cannot read identity"}; };
        handlers.config = [] { return std::string{"{\"relay\":\"\"}"}; };
        handlers.contacts = [] { return std::string{"{\"contacts\":[]}"}; };
        handlers.invite_create = [] { return std::string{"{\"invite\":\"00\"}"}; };
        // Only "relay" is a setting here, and any other name throws. The call is logged before the
        // throw, so flow_calls counts it.
        handlers.set = [this](const std::string& name, const std::string& value) {
            calls.push_back("set|" + name + "|" + value);
            if (name != "relay") throw Failure{"no setting named '" + name + "'"};
            return std::string{"{\"relay\":\"" + value + "\"}"};
        };
        handlers.rename = [this](const std::string& from, const std::string& to) {
            calls.push_back("rename|" + from + "|" + to);
            if (from != "ann") throw Failure{"no pinned contact named '" + from + "'"};
        };
        handlers.invite_request = [this](std::string relay, std::string invite, std::string name,
                                         std::string offered) -> net::awaitable<std::string> {
            calls.push_back("request|" + relay + "|" + invite + "|" + name + "|" + offered);
            // flow_failure is checked after logging, so a failing flow still shows one recorded
            // call.
            if (flow_failure) throw Failure{*flow_failure};
            co_return "{\"peer\":\"f\",\"sas\":\"s\"}";
        };
        // verify and accept_key report success as a bool. A false result is answered 400 with "no
        // pinned contact named …" rather than thrown.
        handlers.verify = [this](const std::string& name) {
            calls.push_back("verify|" + name);
            return name == "ann";
        };
        handlers.accept_key = [this](const std::string& name) {
            calls.push_back("accept-key|" + name);
            return name == "ann";
        };
        handlers.invites_pending = [this] { return pending; };
        // The flow is logged as its integer value; the tests read 1 for Rotate, 2 for RotateCheck
        // and 0 for InviteAccept.
        handlers.relay_flow = [this](RelayFlow flow, std::string relay) -> net::awaitable<std::string> {
            calls.push_back(std::to_string(static_cast<int>(flow)) + "|" + relay);
            if (flow_failure) throw Failure{*flow_failure};
            co_return "{\"new\":\"f\",\"notified\":0}";
        };
    }

    // answer gets the route directly, skipping screen, so the request's path, method and missing
    // cookie play no part and only the body matters.
    HttpResponse run(Route route, std::string body) {
        const HttpRequest req = make(http::verb::post, "/", {{http::field::host, own_host}}, std::move(body));
        // A fresh io_context per call; run returns once the answer coroutine finishes, since
        // nothing else is queued on it.
        net::io_context ctx;
        std::optional<HttpResponse> res;
        // The response is kept only when the coroutine ended without an exception. Otherwise
        // value() throws bad_optional_access and fails the test instead of returning a made-up
        // response.
        net::co_spawn(ctx, answer(req, route, handlers), [&](std::exception_ptr e, HttpResponse r) {
            if (!e) res = std::move(r);
        });
        ctx.run();
        return res.value();
    }
};

TEST(GuiAnswer, HandlersGetTheTrimmedPartsOfTheBody) {
    Recorder rec;
    // The body is split on '\n' and each part trimmed: relay "r:1", invite "inv", name "name", and
    // a fourth line " my name " offered as "my name". Inner spaces stay.
    EXPECT_EQ(rec.run(Route::InviteRequest, " r:1 \n\tinv \nname\n my name \n").result_int(), 200);
    // With only three lines, the fourth part is passed as an empty string rather than refused.
    EXPECT_EQ(rec.run(Route::InviteRequest, "r:5\ninv\nname").result_int(), 200);
    EXPECT_EQ(rec.run(Route::Settings, "relay\n 127.0.0.1:7 \n").body(), "{\"relay\":\"127.0.0.1:7\"}");
    EXPECT_EQ(rec.run(Route::Rename, " ann \n Anna B \n").body(), "{\"name\":\"Anna B\"}");
    // A single-value body is trimmed as a whole, so "\n r:2\t" yields the relay "r:2".
    EXPECT_EQ(rec.run(Route::Rotate, "\n r:2\t").result_int(), 200);
    EXPECT_EQ(rec.run(Route::RotateCheck, "r:3").result_int(), 200);
    EXPECT_EQ(rec.run(Route::InviteAccept, "r:4").result_int(), 200);
    EXPECT_EQ(rec.run(Route::Verify, " ann\n").body(), "{\"verified\":\"ann\"}");
    EXPECT_EQ(rec.run(Route::AcceptKey, "\tann \n").body(), "{\"accepted\":\"ann\"}");
    // The expected list mirrors the calls above in order; the three flows appear through
    // relay_flow's integer logging.
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"request|r:1|inv|name|my name", "request|r:5|inv|name|", "set|relay|127.0.0.1:7",
                                        "rename|ann|Anna B", "1|r:2", "2|r:3", "0|r:4", "verify|ann", "accept-key|ann"}));
}

TEST(GuiAnswer, BodyAndFlowErrorsAre400AndAProfileFailureIs500) {
    Recorder rec;
    const struct {
        Route route;
        std::string body;
        bool flows_fail, pending;
        int status;
        std::string answer;
        std::size_t flow_calls;
    } cases[] = {
        {Route::InviteRequest, "relay\ninvite", false, true, 400, "{\"error\":\"need relay, invite and name\"}", 0},
        {Route::Rotate, " \t\n", false, true, 400, "{\"error\":\"need a relay address\"}", 0},
        {Route::Rotate, "r:1", true, true, 400, "{\"error\":\"no \\\"relay\\\"\"}", 1},
        {Route::InviteRequest, "r\ni\nn", true, true, 400, "{\"error\":\"no \\\"relay\\\"\"}", 1},
        // Nothing pending: the relay is not asked.
        {Route::InviteAccept, "r:1", true, false, 200, "{\"accepted\":[],\"refused\":[],\"seen\":[]}", 0},
        {Route::Settings, "colour\nred", false, true, 400, "{\"error\":\"no setting named 'colour'\"}", 1},
        {Route::Settings, "\nx", false, true, 400, "{\"error\":\"need a setting's name\"}", 0},
        {Route::Rename, "bob\nBob", false, true, 400, "{\"error\":\"no pinned contact named 'bob'\"}", 1},
        {Route::Rename, "bob", false, true, 400, "{\"error\":\"need the contact's name and the new name\"}", 0},
        {Route::Verify, " \n", false, true, 400, "{\"error\":\"need a contact name\"}", 0},
        {Route::Verify, "bob", false, true, 400, "{\"error\":\"no pinned contact named 'bob'\"}", 1},
        {Route::AcceptKey, "\n", false, true, 400, "{\"error\":\"need a contact name\"}", 0},
        {Route::AcceptKey, "bob", false, true, 400, "{\"error\":\"no pinned contact named 'bob'\"}", 1},
        {Route::Whoami, "", false, true, 500, "{\"error\":\"cannot read identity\"}", 0},
        {Route::WebSocket, "", false, true, 400, "{\"error\":\"expected a WebSocket upgrade\"}", 0},
    };
    // State is reset for each case, because the same Recorder serves all of them.
    for (const auto& c : cases) {
        rec.calls.clear();
        rec.pending = c.pending;
        // The message holds quotes, which the JSON answer must escape, as the expected "no
        // \"relay\"" bodies show.
        rec.flow_failure = c.flows_fail ? std::optional<std::string>{"no \"relay\""} : std::nullopt;
        const HttpResponse res = rec.run(c.route, c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.body;
        EXPECT_EQ(res.body(), c.answer) << c.body;
        // Every answer is JSON, errors included.
        EXPECT_EQ(res[http::field::content_type], "application/json");
        // flow_calls tells where a refusal came from. A count of 0 means the body was refused
        // before its handler ran; 1 means the handler ran and threw or reported failure.
        EXPECT_EQ(rec.calls.size(), c.flow_calls) << c.body;
    }
}

}  // namespace
}  // namespace hyldrex::demo
