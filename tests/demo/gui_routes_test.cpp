// The browser server's decisions without sockets: who is refused, which route
// serves a request, what the routes' handlers are given, and their answers.
#include <gtest/gtest.h>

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

HttpRequest make(http::verb method, std::string target, const Fields& fields, std::string body = {}) {
    HttpRequest req{method, target, 11};
    for (const auto& [f, v] : fields) req.insert(f, v);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

const std::string own_host = "127.0.0.1:8088";

/// The status of a request answered before any handler, or 0 when a route serves it.
int screened_status(const HttpRequest& req) {
    const Site site{own_host, 8088};
    const auto s = screen(site, req);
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
        const HttpRequest req = make(http::verb::get, "/api/contacts", c.fields);
        EXPECT_EQ(screened_status(req), c.status) << req;
    }
}

TEST(GuiScreen, RoutesByExactPathAndMethodAndChecksTheBody) {
    const Fields own{{http::field::host, own_host}};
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
    for (const auto& c : cases) {
        const HttpRequest req = make(c.method, c.target, own, c.body);
        const auto s = screen(site, req);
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
    const auto s = screen(site, up);
    ASSERT_TRUE(std::holds_alternative<Route>(s));
    EXPECT_EQ(std::get<Route>(s), Route::WebSocket);
}

TEST(GuiScreen, ABodyPastTheBoundIsAnswered413AndClosesTheConnection) {
    const std::string wire = "POST /api/rotate HTTP/1.1\r\nHost: " + own_host +
                             "\r\nContent-Length: " + std::to_string(body_limit + 1) + "\r\n\r\nabc";
    HttpRequestParser parser;
    limit_request(parser);
    boost::system::error_code ec;
    parser.put(net::buffer(wire), ec);
    ASSERT_EQ(ec, http::error::body_limit);
    const HttpResponse res = too_large(parser.get());
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(res.body(), "");
}

/// Handlers that record what they were given; the flows fail when told to.
struct Recorder {
    std::vector<std::string> calls;
    bool pending = true;
    std::optional<std::string> flow_failure;
    RouteHandlers handlers;

    Recorder() {
        handlers.page = [] { return std::string{"<p>"}; };
        handlers.whoami = []() -> std::string { throw Failure{"cannot read identity"}; };
        handlers.config = [] { return std::string{"{\"relay\":\"\"}"}; };
        handlers.contacts = [] { return std::string{"{\"contacts\":[]}"}; };
        handlers.invite_create = [] { return std::string{"{\"invite\":\"00\"}"}; };
        handlers.invite_request = [this](std::string relay, std::string invite,
                                         std::string name) -> net::awaitable<std::string> {
            calls.push_back("request|" + relay + "|" + invite + "|" + name);
            if (flow_failure) throw Failure{*flow_failure};
            co_return "{\"peer\":\"f\",\"sas\":\"s\"}";
        };
        handlers.verify = [this](const std::string& name) {
            calls.push_back("verify|" + name);
            return name == "ann";
        };
        handlers.accept_key = [this](const std::string& name) {
            calls.push_back("accept-key|" + name);
            return name == "ann";
        };
        handlers.invites_pending = [this] { return pending; };
        handlers.relay_flow = [this](RelayFlow flow, std::string relay) -> net::awaitable<std::string> {
            calls.push_back(std::to_string(static_cast<int>(flow)) + "|" + relay);
            if (flow_failure) throw Failure{*flow_failure};
            co_return "{\"new\":\"f\",\"notified\":0}";
        };
    }

    HttpResponse run(Route route, std::string body) {
        const HttpRequest req = make(http::verb::post, "/", {{http::field::host, own_host}}, std::move(body));
        net::io_context ctx;
        std::optional<HttpResponse> res;
        net::co_spawn(ctx, answer(req, route, handlers), [&](std::exception_ptr e, HttpResponse r) {
            if (!e) res = std::move(r);
        });
        ctx.run();
        return res.value();
    }
};

TEST(GuiAnswer, HandlersGetTheTrimmedPartsOfTheBody) {
    Recorder rec;
    EXPECT_EQ(rec.run(Route::InviteRequest, " r:1 \n\tinv \nname\nmore \n").result_int(), 200);
    EXPECT_EQ(rec.run(Route::Rotate, "\n r:2\t").result_int(), 200);
    EXPECT_EQ(rec.run(Route::RotateCheck, "r:3").result_int(), 200);
    EXPECT_EQ(rec.run(Route::InviteAccept, "r:4").result_int(), 200);
    EXPECT_EQ(rec.run(Route::Verify, " ann\n").body(), "{\"verified\":\"ann\"}");
    EXPECT_EQ(rec.run(Route::AcceptKey, "\tann \n").body(), "{\"accepted\":\"ann\"}");
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"request|r:1|inv|name\nmore", "1|r:2", "2|r:3", "0|r:4",
                                                   "verify|ann", "accept-key|ann"}));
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
        {Route::InviteAccept, "r:1", true, false, 200, "{\"accepted\":[]}", 0},
        {Route::Verify, " \n", false, true, 400, "{\"error\":\"need a contact name\"}", 0},
        {Route::Verify, "bob", false, true, 400, "{\"error\":\"no pinned contact named 'bob'\"}", 1},
        {Route::AcceptKey, "\n", false, true, 400, "{\"error\":\"need a contact name\"}", 0},
        {Route::AcceptKey, "bob", false, true, 400, "{\"error\":\"no pinned contact named 'bob'\"}", 1},
        {Route::Whoami, "", false, true, 500, "{\"error\":\"cannot read identity\"}", 0},
        {Route::WebSocket, "", false, true, 400, "{\"error\":\"expected a WebSocket upgrade\"}", 0},
    };
    for (const auto& c : cases) {
        rec.calls.clear();
        rec.pending = c.pending;
        rec.flow_failure = c.flows_fail ? std::optional<std::string>{"no \"relay\""} : std::nullopt;
        const HttpResponse res = rec.run(c.route, c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.body;
        EXPECT_EQ(res.body(), c.answer) << c.body;
        EXPECT_EQ(res[http::field::content_type], "application/json");
        EXPECT_EQ(rec.calls.size(), c.flow_calls) << c.body;
    }
}

}  // namespace
}  // namespace hyldrex::demo
