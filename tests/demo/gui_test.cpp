// The local web server in process over loopback: exact answers of the API,
// JSON escaping, routing refusals, cross-site refusals and the chat WebSocket.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <hyldrex/contacts.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>

#include "gui/gui.hpp"
#include "gui/gui_routes.hpp"
#include "gui/ws_command.hpp"
#include "in_temp_dir.hpp"
#include "profile/history.hpp"
#include "profile/profile.hpp"
#include "relay_process.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

/// The access token of every server in these tests.
const std::array<uint8_t, 32> test_token{7, 7, 7};

/// The cookie the page of a server on `port` carries.
std::string cookie_for(uint16_t port) {
    // Built from the same test_token as the server's Access, so the name and value match what that
    // server admits.
    const Access access{port, test_token};
    return access.cookie_name() + "=" + access.token();
}

/// The server on a loopback port of its own, served by one thread.
struct Server {
    /// The profile HYLDREX_PROFILE names, in the test's directory, as `gui` opens it.
    std::unique_ptr<Profile> profile = Profile::open();
    // Declaration order is construction order. The acceptor must bind before port reads the chosen
    // number back, and access needs port, so reordering these fields would use them before they
    // are set.
    net::io_context ctx;
    // Port 0 lets the system pick a free loopback port, so each Server gets a port of its own.
    tcp::acceptor acceptor{ctx, {net::ip::address_v4::loopback(), 0}};
    uint16_t port = acceptor.local_endpoint().port();
    Access access{port, test_token};
    std::thread thread;

    /// `relay_env`: exported as HYLDREX_RELAY before the server starts, which
    /// reads it once then.
    explicit Server(std::optional<std::string> relay_env = std::nullopt) {
        // Set before co_spawn and before the thread starts, so the server's one read sees it.
        if (relay_env) ::setenv("HYLDREX_RELAY", relay_env->c_str(), 1);
        net::co_spawn(ctx, serve_gui(*profile, acceptor, "127.0.0.1:0", access), [](std::exception_ptr) {});
        // One thread runs the server for the whole test, while the test body makes blocking
        // requests from its own thread.
        thread = std::thread([this] { ctx.run(); });
    }
    ~Server() {
        // stop makes run return, so join cannot block. Both happen in the destructor body, before
        // ctx, the acceptor and the profile are destroyed.
        ctx.stop();
        thread.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

using Headers = std::vector<std::pair<http::field, std::string>>;

/// One request on a fresh connection, with the page's cookie unless `cookie`
/// says otherwise (empty: none); the whole response.
http::response<http::string_body> request(uint16_t port, http::verb method, std::string target,
                                          std::string body = {}, const Headers& headers = {},
                                          std::optional<std::string> host = std::nullopt,
                                          std::optional<std::string> cookie = std::nullopt) {
    // A new io_context and socket per call, so each request travels on its own connection and
    // nothing carries over between calls.
    net::io_context io;
    tcp::socket s{io};
    s.connect({net::ip::address_v4::loopback(), port});
    http::request<http::string_body> req{method, target, 11};
    // Without an explicit host, the Host field names the server's own loopback address and port,
    // which passes the Host check.
    req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
    // nullopt means the server's own cookie; an empty string sends no Cookie field at all.
    const std::string c = cookie.value_or(cookie_for(port));
    if (!c.empty()) req.set(http::field::cookie, c);
    // set replaces, so a header given here overrides the Host or Cookie set above.
    for (const auto& [f, v] : headers) req.set(f, v);
    req.body() = std::move(body);
    req.prepare_payload();
    // Blocking write and read without an error_code: any failure throws and ends the test.
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
}

// get and post use the own host and cookie, so their requests pass screening and exercise the
// routes.
http::response<http::string_body> get(uint16_t port, std::string target) {
    return request(port, http::verb::get, std::move(target));
}
http::response<http::string_body> post(uint16_t port, std::string target, std::string body) {
    return request(port, http::verb::post, std::move(target), std::move(body));
}

/// Every server test runs in a fresh profile directory.
class Gui : public test::InTempDir {};

TEST(Json, StringsEscapeQuotesBackslashesAndControlsAndKeepTheRest) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\r", "\"\\t\\n\\r\""},
        {std::string{"\x00\x01\x07\x1f", 4}, "\"\\u0000\\u0001\\u0007\\u001f\""},
        {"\x20\x7f/é🔑", "\" \x7f/é🔑\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_str(c.in), c.out) << c.in;
}

TEST_F(Gui, PageAndReadOnlyRoutesAnswerExactly) {
    ::unsetenv("HYLDREX_RELAY");
    ::setenv("HYLDREX_PROFILE", "q\"uote", 1);
    // Created after the environment is set, because the profile named by HYLDREX_PROFILE is opened
    // when the Server is built.
    Server srv;
    auto page = get(srv.port, "/");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page["content-security-policy"],
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
              "img-src 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_NE(page.body().find("<html"), std::string::npos);
    // The page in the source tree is served byte for byte.
    const std::string source_page = test::vector_dir() + "/../../demo/web/index.html";
    // The byte-for-byte comparison runs only when the page is found at that path relative to the
    // test vectors; otherwise only "<html" is checked.
    if (test::file_exists(source_page)) {
        EXPECT_EQ(page.body(), test::slurp(source_page));
    }

    auto config = get(srv.port, "/api/config");
    EXPECT_EQ(config.result_int(), 200);
    EXPECT_EQ(config[http::field::content_type], "application/json");
    // The direct listener is on a free loopback port, and that is what is published.
    const std::string bound = nlohmann::json::parse(config.body())["directBound"];
    EXPECT_TRUE(bound.starts_with("127.0.0.1:") && bound != "127.0.0.1:0") << bound;
    EXPECT_EQ(config.body(), "{\"relay\":\"\",\"strict\":false,\"directListen\":\"127.0.0.1:0\",\"directPublish\":\"\","
                             "\"directBound\":\"" + bound + "\",\"directPublished\":\"" + bound + "\",\"max_text\":65479}");

    auto who = get(srv.port, "/api/whoami");
    // The expected fingerprint comes from the same profile the server opened, so it matches only
    // if both read the same identity.
    const std::string fp = identity_fingerprint(load_or_create_identity(*srv.profile));
    // In the raw body the quote is escaped as \"; parsing it back gives the name as set.
    EXPECT_EQ(who.body(), "{\"profile\":\"q\\\"uote\",\"identity\":\"" + fp + "\"}");
    EXPECT_EQ(nlohmann::json::parse(who.body())["profile"], "q\"uote");
    ::unsetenv("HYLDREX_PROFILE");
}

TEST_F(Gui, ContactsAreListedInOrderWithNamesEscaped) {
    const Identity a = Identity::generate(), b = Identity::generate();
    // Two contacts chosen to exercise escaping. One name holds quotes and is marked verified; the
    // other ends in the byte 0x07 and gets a pairwise root.
    update_contacts(profile_, [&](Contacts& book) {
        book.verify_or_pin("say \"hi\"", a.public_key());
        book.mark_verified("say \"hi\"");
        book.verify_or_pin(std::string{"bell\x07"}, b.public_key());
        book.establish_root(std::string{"bell\x07"}, PairwiseRoot{1});
        return true;
    });
    Server srv;
    auto res = get(srv.port, "/api/contacts");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"contacts\":["
                          "{\"name\":\"bell\\u0007\",\"fp\":\"" + key_fingerprint(b.public_key()) +
                              "\",\"verified\":false,\"ready\":true,\"waiting\":false},"
                              "{\"name\":\"say \\\"hi\\\"\",\"fp\":\"" + key_fingerprint(a.public_key()) +
                              "\",\"verified\":true,\"ready\":false,\"waiting\":false}]}");
    EXPECT_EQ(nlohmann::json::parse(res.body())["contacts"][0]["name"], std::string{"bell\x07"});
}

TEST_F(Gui, VerifyMarksTheContactInTheProfile) {
    update_contacts(profile_, [&](Contacts& book) {
        book.verify_or_pin("ann", Identity::generate().public_key());
        return true;
    });
    Server srv;
    // The trailing newline is trimmed before the name is looked up.
    auto res = post(srv.port, "/api/verify", "ann\n");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"verified\":\"ann\"}");
    EXPECT_TRUE(load_contacts(profile_).is_verified("ann"));
    // An unknown name is refused with 400 and does not get pinned on the way.
    res = post(srv.port, "/api/verify", "bob");
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_FALSE(load_contacts(profile_).get("bob").has_value());
}

TEST_F(Gui, BodyErrorsAreRefusedWithTheirMessages) {
    Server srv;
    const struct {
        std::string target, body;
        int status;
        std::string answer;
    } cases[] = {
        {"/api/invite/request", "one line only", 400, "{\"error\":\"need relay, invite and name\"}"},
        {"/api/invite/request", "127.0.0.1:1\nzz\nbob", 400, "{\"error\":\"invite is not valid hex\"}"},
        {"/api/rotate", "   ", 400, "{\"error\":\"need a relay address\"}"},
        {"/api/rotate/check", "", 400, "{\"error\":\"need a relay address\"}"},
        {"/api/invite/accept", "\n\t ", 400, "{\"error\":\"need a relay address\"}"},
        // No pending invite: nothing to ask, so the relay is never dialled.
        {"/api/invite/accept", "127.0.0.1:1", 200, "{\"accepted\":[],\"refused\":[],\"seen\":[]}"},
        {"/api/rotate", std::string{"\xff\xfe"}, 400, "{\"error\":\"request body is not valid UTF-8\"}"},
        {"/api/rotate", std::string(100'000, 'a'), 413, ""},  // bodies are bounded
    };
    // Each case is one POST on a fresh connection, and its body is compared whole, including the
    // empty body of the 413.
    for (const auto& c : cases) {
        auto res = post(srv.port, c.target, c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.target << " " << c.body;
        EXPECT_EQ(res.body(), c.answer) << c.target << " " << c.body;
    }
}

TEST_F(Gui, EachCreatedInviteIsNewAndKeepsItsSecret) {
    Server srv;
    // The second body is ignored. Each call makes a new invite and stores its secret, so two calls
    // leave two secrets.
    auto one = nlohmann::json::parse(post(srv.port, "/api/invite/create", "").body());
    auto two = nlohmann::json::parse(post(srv.port, "/api/invite/create", "ignored").body());
    EXPECT_EQ(one["invite"].get<std::string>().size(), 2688u);
    EXPECT_NE(one["invite"], two["invite"]);
    EXPECT_EQ(load_invite_secrets(profile_).size(), 2u);
}

TEST_F(Gui, AProfileFileThatCannotBeReadIsAnErrorAnswerNotADroppedConnection) {
    // A directory where the identity file belongs makes reading it fail, which the server must
    // turn into a 500 answer rather than a closed connection.
    std::filesystem::create_directory(profile_.data_file("identity"));
    Server srv;
    auto res = get(srv.port, "/api/whoami");
    EXPECT_EQ(res.result_int(), 500);
    // The expected message goes through json_str, so the path is escaped the way the server
    // escapes it.
    EXPECT_EQ(res.body(), "{\"error\":" + json_str("cannot read " + profile_.data_file("identity") + ": it is not a regular file") + "}");
}

/// The text after `label` up to the end of its line in `text`.
std::string after(const std::string& text, const std::string& label) {
    // A missing label gives a bracketed note instead of an empty string, so a failing comparison
    // shows what was not found.
    const auto at = text.find(label);
    if (at == std::string::npos) return "<" + label + " not found>";
    const auto from = at + label.size();
    // When no newline follows, find returns npos, and npos minus from is still past the end, so
    // substr takes the rest of the text.
    return text.substr(from, text.find('\n', from) - from);
}

/// The relay settings of this process, set before the server starts: its
/// threads read the environment, which is not safe to write meanwhile.
struct RelayEnv {
    // This is the base of WithRelay, so these variables are set before its relay and server
    // members are built.
    RelayEnv() {
        ::setenv("HYLDREX_RELAY_POW", test::test_relay_pow, 1);
        ::unsetenv("HYLDREX_RELAY_KEY");
    }
    // Also unsets HYLDREX_RELAY, which WithRelay's server may have set.
    ~RelayEnv() {
        ::unsetenv("HYLDREX_RELAY_POW");
        ::unsetenv("HYLDREX_RELAY");
    }
};

/// A relay, the server on this profile, and a terminal profile in a directory of its own.
struct WithRelay : RelayEnv {
    // Declared before srv, so the relay is running and has an address when WithRelay's initializer
    // hands relay.addr() to srv. Destruction runs the other way, stopping the server before the
    // relay.
    test::RelayProcess relay;
    Server srv;
    test::TempDir other;

    /// `dial_by_identity`: the page is started with HYLDREX_RELAY naming the relay.
    explicit WithRelay(bool dial_by_identity = false)
        : srv{dial_by_identity ? std::optional<std::string>{relay.addr()} : std::nullopt} {}
    /// The program run in the other profile's directory.
    test::RunResult in_other(std::vector<std::string> args) const {
        // The demo binary is the program; it runs in the other profile's directory with the relay
        // client environment.
        args.insert(args.begin(), test::demo_bin());
        return test::run(args, other.path(), test::relay_client_env());
    }
    /// The page's invite, requested from the terminal profile under the name
    /// "page" and then accepted by the page: the request's run and the page's answer.
    std::pair<test::RunResult, nlohmann::json> befriend() {
        // The page makes the invite, the terminal requests it under the name "page", and then the
        // page accepts through the same relay.
        const auto invite = nlohmann::json::parse(post(srv.port, "/api/invite/create", "").body())["invite"];
        test::RunResult req = in_other({"invite-request", relay.addr(), invite.get<std::string>(), "page"});
        EXPECT_EQ(req.status, 0) << req.err;
        return {std::move(req), nlohmann::json::parse(post(srv.port, "/api/invite/accept", relay.addr()).body())};
    }
};

TEST_F(Gui, InvitesAndRotationsThroughARelayAnswerWithTheirResults) {
    WithRelay w;
    // These are references into w, so relay, srv and other are w's members and live as long as w.
    auto& [relay, srv, other] = w;
    auto in_other = [&](std::vector<std::string> args) { return w.in_other(std::move(args)); };

    // The page's invite, used from a terminal elsewhere, then accepted by the page.
    const auto [req, accepted] = w.befriend();
    ASSERT_EQ(accepted["accepted"].size(), 1u) << accepted;
    const std::string other_fp = accepted["accepted"][0]["name"];
    EXPECT_EQ(accepted["accepted"][0]["sas"], after(req.out, "safety number (compare out-of-band to be sure it's really them): "));
    EXPECT_TRUE(load_contacts(profile_).root(other_fp).has_value());

    // The page rotates: one contact told, and the profile now holds the new identity.
    const auto rotated = nlohmann::json::parse(post(srv.port, "/api/rotate", " " + relay.addr() + "\n").body());
    EXPECT_EQ(rotated["notified"], 1);
    EXPECT_EQ(rotated["new"], identity_fingerprint(load_or_create_identity(profile_)));

    // The terminal rotates too; the page's check re-pins it.
    const test::RunResult rot = in_other({"rotate", relay.addr()});
    ASSERT_EQ(rot.status, 0) << rot.err;
    // Keeps the first 19 characters after the label, which the page's check must report as the
    // contact's new fingerprint.
    const std::string other_new = after(rot.out, "✓ identity rotated to ").substr(0, 19);
    const auto applied = nlohmann::json::parse(post(srv.port, "/api/rotate/check", relay.addr()).body());
    EXPECT_EQ(applied, nlohmann::json::parse("{\"applied\":[{\"name\":\"" + other_fp + "\",\"new\":\"" + other_new + "\"}]}"));

    // A relay that does not answer is an error answer with the flow's message.
    const std::string gone = "127.0.0.1:" + std::to_string(test::free_port());
    auto failed = post(srv.port, "/api/rotate/check", gone);
    EXPECT_EQ(failed.result_int(), 400);
    EXPECT_FALSE(nlohmann::json::parse(failed.body())["error"].get<std::string>().empty());
}

TEST_F(Gui, TheEntryAddressSetsTheCookieThatOpensThePageAndTheApi) {
    Server srv;
    // An empty cookie string sends no Cookie field.
    const std::string none;
    EXPECT_EQ(request(srv.port, http::verb::get, "/", "", {}, std::nullopt, none).result_int(), 401);
    auto contacts = request(srv.port, http::verb::get, "/api/contacts", "", {}, std::nullopt, none);
    EXPECT_EQ(contacts.result_int(), 401);
    EXPECT_TRUE(nlohmann::json::parse(contacts.body()).contains("error"));

    // The address the server printed, opened again: each time the same cookie.
    for (int i = 0; i < 2; ++i) {
        auto entry = request(srv.port, http::verb::get, srv.access.entry_target(), "", {}, std::nullopt, none);
        EXPECT_EQ(entry.result_int(), 303);
        const std::string set = entry[http::field::set_cookie];
        EXPECT_EQ(set, cookie_for(srv.port) + "; HttpOnly; SameSite=Strict; Path=/");
        // The cookie's name=value is the part before the first ';'; the attributes are not sent
        // back.
        const std::string cookie = set.substr(0, set.find(';'));
        EXPECT_EQ(request(srv.port, http::verb::get, "/", "", {}, std::nullopt, cookie).result_int(), 200);
        EXPECT_EQ(request(srv.port, http::verb::get, "/api/contacts", "", {}, std::nullopt, cookie).body(),
                  "{\"contacts\":[]}");
    }
    // Another server's cookie (another port, another token) opens nothing here.
    const Access other{srv.port, std::array<uint8_t, 32>{8}};
    EXPECT_EQ(request(srv.port, http::verb::get, "/api/contacts", "", {}, std::nullopt,
                      other.cookie_name() + "=" + other.token()).result_int(), 401);
}

TEST_F(Gui, UnknownPathsAndWrongMethodsAreRefusedWithoutABody) {
    Server srv;
    const struct {
        http::verb method;
        std::string target;
        int status;
    } cases[] = {
        {http::verb::get, "/nope", 404},     {http::verb::get, "/api/config/", 404},
        {http::verb::get, "/api/config?x", 404}, {http::verb::post, "/", 405},
        {http::verb::get, "/api/rotate", 405},   {http::verb::put, "/api/contacts", 405},
    };
    // Routing refusals come with an empty body, unlike the JSON error bodies of the handlers.
    for (const auto& c : cases) {
        auto res = request(srv.port, c.method, c.target);
        EXPECT_EQ(res.result_int(), c.status) << c.target;
        EXPECT_EQ(res.body(), "") << c.target;
    }
}

/// Writes `raw` on a fresh connection (then closes the sending side when
/// `close_after`), and reads one response: its status and whether the server
/// then closed the connection. Status 0 when no response came.
std::pair<int, bool> raw_exchange(uint16_t port, const std::string& raw, bool close_after = false) {
    // Raw bytes rather than a Beast request, so the cases can send odd or oversized headers
    // exactly as written.
    net::io_context io;
    tcp::socket s{io};
    s.connect({net::ip::address_v4::loopback(), port});
    net::write(s, net::buffer(raw));
    // Shutting the sending side tells the server no more bytes will come, so a body that stops
    // short ends in EOF rather than a wait.
    if (close_after) s.shutdown(tcp::socket::shutdown_send);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    // A read error means no full response came, which the pair reports as status 0.
    if (ec) return {0, true};
    char more;
    // After the response, a one-byte read returns only when more arrives or the connection ends.
    // An eof or reset counts as the server having closed it.
    s.read_some(net::buffer(&more, 1), ec);
    return {res.result_int(), ec == net::error::eof || ec == net::error::connection_reset};
}

/// The upload files in the working directory.
std::vector<std::string> upload_files() {
    // Names containing "-upload-" in the working directory, where the expected upload file name
    // shows uploads are kept.
    std::vector<std::string> found;
    for (const auto& f : test::list_dir("."))
        if (f.find("-upload-") != std::string::npos) found.push_back(f);
    return found;
}

TEST_F(Gui, AnUploadIsKeptWholeAndPrivatelyAndRefusalsComeBeforeItsBody) {
    Server srv;
    // head ends without the blank line, so each request appends its own fields and the end of the
    // header.
    const std::string head = "POST /api/upload HTTP/1.1\r\nHost: " + srv.host() + "\r\nCookie: " + cookie_for(srv.port) + "\r\n";
    {
        net::io_context io;
        tcp::socket s{io};
        s.connect({net::ip::address_v4::loopback(), srv.port});
        // The file name is percent-encoded: "dir%2Fa%20b%C3%A9.txt" decodes to "dir/a bé.txt". The
        // answer keeps only "a bé.txt", the part after the slash, and the length 11 is that of
        // "hello\nworld".
        net::write(s, net::buffer(head + "x-file-name: dir%2Fa%20b%C3%A9.txt\r\nContent-Length: 11\r\n\r\nhello\nworld"));
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        ASSERT_EQ(res.result_int(), 200) << res.body();
        const auto answer = nlohmann::json::parse(res.body());
        EXPECT_EQ(answer["name"], "a bé.txt");
        EXPECT_EQ(answer["size"], 11);
        // The stored file's name is built from the profile name "default" and the id the answer
        // returns.
        const std::string file = "hyldrex-default-upload-" + answer["upload"].get<std::string>() + ".bin";
        EXPECT_EQ(upload_files(), std::vector<std::string>{file});
        EXPECT_EQ(test::file_mode(file), 0600);
        EXPECT_EQ(test::slurp(file), "hello\nworld");
        // A fully read upload leaves the connection open for another request.
        EXPECT_TRUE(res.keep_alive());
    }

    // Each refused without a byte of its body stored; the connection is closed
    // after one whose body was not read.
    const struct {
        std::string what, request;
        int status;
    } cases[] = {
        {"no cookie", "POST /api/upload HTTP/1.1\r\nHost: " + srv.host() + "\r\nx-file-name: a\r\nContent-Length: 5\r\n\r\nhello", 401},
        {"another site", "POST /api/upload HTTP/1.1\r\nHost: evil.example:80\r\nCookie: " + cookie_for(srv.port) +
                             "\r\nx-file-name: a\r\nContent-Length: 5\r\n\r\nhello", 403},
        {"no name", head + "Content-Length: 5\r\n\r\nhello", 400},
        {"not UTF-8", head + "x-file-name: %FF\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"bad escape", head + "x-file-name: a%2\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"no length", head + "x-file-name: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
        {"more than the disk holds", head + "x-file-name: a\r\nContent-Length: 1000000000000000000\r\n\r\nhello", 413},
    };
    // Each case must get its status and then see the connection closed, because its body was not
    // read.
    for (const auto& c : cases) {
        const auto [status, closed] = raw_exchange(srv.port, c.request);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
    // A GET on the upload route is 405, and none of the refused cases added a file.
    EXPECT_EQ(get(srv.port, "/api/upload").result_int(), 405);
    EXPECT_EQ(upload_files().size(), 1u);

    // A body that stops short leaves nothing behind.
    const auto [status, closed] = raw_exchange(srv.port, head + "x-file-name: a\r\nContent-Length: 100\r\n\r\nonly ten..", true);
    EXPECT_EQ(status, 0);
    // The partial file may be removed after the exchange returns, so this polls up to 500 times at
    // 10 ms, five seconds in all, for the count to fall back to one.
    for (int i = 0; i < 500 && upload_files().size() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(upload_files().size(), 1u);
}

TEST_F(Gui, OnlyReceivedFilesAreDownloadedAndOnlyWithTheCookie) {
    Server srv;
    // 32 characters that name no received file, answered 404 with the JSON error "no such file".
    const std::string id(32, 'a');
    EXPECT_EQ(get(srv.port, "/api/files/" + id).result_int(), 404);
    EXPECT_EQ(nlohmann::json::parse(get(srv.port, "/api/files/" + id).body())["error"], "no such file");
    // Names of files that exist beside the profile are no ids.
    std::ofstream("hyldrex-default-downloads/recv-a.txt") << "a";
    for (const std::string target : {"/api/files/recv-a.txt", "/api/files/..%2Fhyldrex-default-devkey.bin",
                                     "/api/files/../hyldrex-default-downloads/recv-a.txt", "/api/files/"})
        EXPECT_EQ(get(srv.port, target).result_int(), 404) << target;
    // An empty cookie argument sends none, so the answer is 401.
    EXPECT_EQ(request(srv.port, http::verb::get, "/api/files/" + id, "", {}, std::nullopt, "").result_int(), 401);
    EXPECT_EQ(request(srv.port, http::verb::post, "/api/files/" + id, "").result_int(), 405);
    // The page learns the longest text a message holds.
    EXPECT_EQ(nlohmann::json::parse(get(srv.port, "/api/config").body())["max_text"], 65479);
}

TEST_F(Gui, OtherSitesAreRefusedAndThePageOwnOriginIsServed) {
    ::unsetenv("HYLDREX_RELAY");
    Server srv;
    // The Origin a page served from this server sends.
    const std::string own = "http://" + srv.host();
    const std::string port = std::to_string(srv.port);
    const struct {
        std::string host;
        std::optional<std::string> origin;
        int status;
    } cases[] = {
        {srv.host(), std::nullopt, 200},
        {"localhost:" + port, "http://localhost:" + port, 200},
        {"[::1]:" + port, std::nullopt, 200},
        {srv.host(), own, 200},
        {"evil.example:" + port, std::nullopt, 403},  // a rebound name
        {"127.0.0.1:1", std::nullopt, 403},
        {srv.host(), std::string{"http://evil.example"}, 403},
        {srv.host(), std::string{"null"}, 403},
        {srv.host(), "http://localhost:" + port, 403},  // another name is another origin
    };
    for (const auto& c : cases) {
        Headers h;
        if (c.origin) h.emplace_back(http::field::origin, *c.origin);
        // A POST to /api/rotate with an empty body. A served request reaches the handler, which
        // refuses the empty body.
        auto res = request(srv.port, http::verb::post, "/api/rotate", "", h, c.host);
        // A served request reaches the handler, which wants a relay address.
        const int status = res.result_int() == 400 ? 200 : res.result_int();
        EXPECT_EQ(status, c.status) << c.host << " " << c.origin.value_or("-");
        // A refusal for another site carries a JSON error body.
        if (c.status == 403) {
            EXPECT_EQ(res[http::field::content_type], "application/json");
            EXPECT_TRUE(nlohmann::json::parse(res.body()).contains("error")) << res.body();
        }
    }
}

// ---------------------------------------------------------------------------
// The WebSocket

/// A page's WebSocket to the server.
struct Page {
    net::io_context io;
    // The WebSocket runs over a plain TCP socket and is driven synchronously on io.
    websocket::stream<tcp::socket> ws{io};

    /// Opens /ws with `origin` (none when empty) and the page's cookie (unless
    /// `cookie` is false); the refusal is thrown with its status.
    Page(uint16_t port, const std::string& origin, bool cookie = true) {
        // The TCP connection comes first; the handshake below then sends the upgrade request on
        // it.
        ws.next_layer().connect({net::ip::address_v4::loopback(), port});
        // The decorator runs on the upgrade request. It adds Origin only when one is given, and
        // the server's cookie unless told not to; origin and cookie are captured by value.
        ws.set_option(websocket::stream_base::decorator([origin, cookie, port](websocket::request_type& r) {
            if (!origin.empty()) r.set(http::field::origin, origin);
            if (cookie) r.set(http::field::cookie, cookie_for(port));
        }));
        // handshake throws system_error when the server declines, which the refusal test catches.
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    }
    void send(const std::string& text) { ws.write(net::buffer(text)); }
    /// The next text; nothing once the server closed the socket.
    std::optional<std::string> next() {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        ws.read(buf, ec);
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buf.data());
    }
};

TEST_F(Gui, WebSocketFromAnotherOriginOrWithoutTheCookieIsRefusedAndFromThePageIsAccepted) {
    Server srv;
    // Refused once for a foreign Origin with the cookie and once for the own Origin without it,
    // because an upgrade needs both.
    for (const auto& [origin, cookie] : {std::pair{std::string{"http://evil.example"}, true},
                                         std::pair{"http://" + srv.host(), false}}) {
        try {
            Page p{srv.port, origin, cookie};
            // Reached only if the handshake succeeded, which must not happen in either case.
            ADD_FAILURE() << "upgrade accepted from " << origin << (cookie ? " with" : " without") << " the cookie";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
        }
    }
    Page own{srv.port, "http://" + srv.host()};
    own.send("tor-listen");
    // The command is answered with a sys frame, and then the server closes the socket.
    EXPECT_EQ(own.next(), "sys\nthis build has no Tor support (rebuild with cmake -DHYLDREX_TOR=ON; "
                          "this source tree has no Tor transport yet)");
    EXPECT_EQ(own.next(), std::nullopt);
}

TEST_F(Gui, CommandsOpenTheirSessionAndOthersAreIgnored) {
    Server srv;
    // A port free now, for the listen command to bind.
    const uint16_t free = test::free_port();
    {
        // Not commands: a greeting, a word run on, a command in the wrong case.
        Page p{srv.port, ""};
        // These are not commands, and only the trimmed "listen" line is answered. The first frame
        // read is that answer, which shows the earlier three produced nothing.
        p.send("hello there");
        p.send("listening");
        p.send("LISTEN");
        p.send("   listen 127.0.0.1:" + std::to_string(free) + "   ");
        EXPECT_EQ(p.next(), "sys\nlistening on 127.0.0.1:" + std::to_string(free) +
                                " — share this address; waiting for a peer…");
    }
    {
        Page p{srv.port, ""};
        p.send("tor-connect abc.onion:80");
        EXPECT_NE(p.next().value_or("").find("sys\nthis build has no Tor support"), std::string::npos);
        EXPECT_EQ(p.next(), std::nullopt);
    }
    {
        Page p{srv.port, ""};
        // No one listens on this port, so the connect is refused.
        const std::string closed = "127.0.0.1:" + std::to_string(test::free_port());
        p.send("connect " + closed);
        // A sys line on dialling, one with the failure, and then the socket closes.
        EXPECT_EQ(p.next(), "sys\nconnecting to " + closed + " …");
        EXPECT_EQ(p.next(), "sys\nconnect failed: connecting to " + closed + ": Connection refused");
        EXPECT_EQ(p.next(), std::nullopt);
    }
    {
        ::unsetenv("HYLDREX_RELAY");
        Page p{srv.port, ""};
        // Dialling by name needs HYLDREX_RELAY; without it, the answer says so and the socket
        // closes.
        p.send("dial bob");
        EXPECT_EQ(p.next(), "sys\nset HYLDREX_RELAY to a relay address to dial by identity");
        EXPECT_EQ(p.next(), std::nullopt);
    }
}

TEST_F(Gui, StrictModeRefusesThePagesDirectChatsAndSaysWhy) {
    // Set before the server starts, which reads it then (and on every chat).
    ::setenv("HYLDREX_STRICT", "1", 1);
    Server srv;
    // The flag set before the start shows in config.
    const auto config = nlohmann::json::parse(get(srv.port, "/api/config").body());
    EXPECT_EQ(config["strict"], true);
    // No direct listener either: nothing is bound, nothing published.
    EXPECT_EQ(config["directBound"], "");
    EXPECT_EQ(config["directPublished"], "");
    // Each direct command gets the same refusal line, and then the socket closes.
    for (const std::string cmd : {"listen 127.0.0.1:1", "connect 127.0.0.1:1", "dial bob"}) {
        Page p{srv.port, ""};
        p.send(cmd);
        EXPECT_EQ(p.next(), "sys\n" + std::string{strict_refusal_text}) << cmd;
        EXPECT_EQ(p.next(), std::nullopt) << cmd;
    }
    ::unsetenv("HYLDREX_STRICT");
}

/// Waits (at most 20 s) until a socket listens on 127.0.0.1:port, without
/// connecting to it: the page's listener takes one connection only.
bool listening(uint16_t port) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream tcp("/proc/net/tcp");
        for (std::string line; std::getline(tcp, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // 0A is the listening state in that table; a line with the wanted local address in
            // that state ends the wait.
            if (local == want && state == "0A") return true;
        }
        // Yields rather than sleeps, rereading the table until the deadline.
        std::this_thread::yield();
    }
    return false;
}

/// The page's pin frame for a peer pinned as new with no history.
std::string pin_new(const std::string& contact, const std::string& fp) {
    // A pin frame for a new contact with no stored history, as the page receives it.
    return "pin\n{\"state\":\"new\",\"contact\":\"" + contact + "\",\"fingerprint\":\"" + fp + "\",\"history\":0}";
}

/// The safety emoji a terminal process printed in its banner.
std::string safety_line_of(test::Process& p) {
    const std::string label = "safety check (compare with your peer out-of-band): ";
    // wait_for returns once the label appears, but the rest of its line may not be written yet, so
    // the loop below waits for the newline.
    EXPECT_TRUE(p.wait_for(test::Process::Stream::Out, label));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = p.out();
        // The label is known to be present once wait_for succeeded.
        const auto at = out.find(label) + label.size();
        if (const auto end = out.find('\n', at); end != std::string::npos) return out.substr(at, end - at);
        std::this_thread::yield();
    }
    return {};
}

/// The fingerprint a terminal process printed as "your identity: ...".
std::string identity_of(test::Process& p) {
    EXPECT_TRUE(p.wait_for(test::Process::Stream::Out, "your identity: "));
    EXPECT_TRUE(p.wait_for(test::Process::Stream::Out, "\n"));
    const std::string out = p.out();
    // 15 is the length of "your identity: ".
    const auto at = out.find("your identity: ") + 15;
    return out.substr(at, out.find('\n', at) - at);
}

TEST_F(Gui, ThePageChatsWithATerminalListenerBothWays) {
    Server srv;
    test::TempDir other;
    const std::string addr = "127.0.0.1:" + std::to_string(test::free_port());
    // The listener runs in a profile directory of its own, so its identity differs from the server
    // profile's.
    test::Process listener({test::demo_bin(), "listen", addr}, other.path(), test::clean_env);
    const std::string fp = identity_of(listener);
    ASSERT_TRUE(listener.wait_for(test::Process::Stream::Out, "listening on"));

    Page p{srv.port, "http://" + srv.host()};
    p.send("connect " + addr);
    EXPECT_EQ(p.next(), "sys\nconnecting to " + addr + " …");
    // What trust on first use found, and the emoji the listener's terminal shows.
    EXPECT_EQ(p.next(), pin_new(addr, fp));
    // The emoji in the page's sas frame must equal the line the listener printed, so both ends
    // show the same check.
    EXPECT_EQ(p.next(), "sas\n{\"emoji\":\"" + safety_line_of(listener) + "\"}");
    EXPECT_EQ(p.next(), "sys\n✓ connected; verified peer " + fp);
    p.send("from the page");
    EXPECT_TRUE(listener.wait_for(test::Process::Stream::Out, "peer> from the page\n"));
    // Sent texts are numbered from 1, and the delivery frame follows once the text has been sent.
    EXPECT_EQ(p.next(), "delivery\n{\"id\":1,\"state\":\"sent\"}");
    listener.write("from the terminal\n");
    EXPECT_EQ(p.next(), "peer\nfrom the terminal");
    // The peer is pinned under the dialled address.
    EXPECT_TRUE(load_contacts(profile_).get(addr).has_value());
    listener.kill();
    // Killing the listener gives a sys line and then an end frame with the reason.
    EXPECT_EQ(p.next(), "sys\n[peer disconnected]");
    EXPECT_EQ(p.next(), "end\n{\"why\":\"peer disconnected\"}");
}

TEST_F(Gui, AChangedKeyIsNeverBridgedAndAcceptingItPinsTheNewKeyKeepingTheHistory) {
    Server srv;
    test::TempDir first, second;
    const std::string addr = "127.0.0.1:" + std::to_string(test::free_port());
    std::string old_fp;
    {
        test::Process listener({test::demo_bin(), "listen", addr}, first.path(), test::clean_env);
        // The first listener's identity becomes the pinned key that the impostor must not replace.
        old_fp = identity_of(listener);
        ASSERT_TRUE(listener.wait_for(test::Process::Stream::Out, "listening on"));
        Page p{srv.port, ""};
        p.send("connect " + addr);
        EXPECT_EQ(p.next(), "sys\nconnecting to " + addr + " …");
        EXPECT_EQ(p.next(), pin_new(addr, old_fp));
        p.next();  // sas
        p.next();  // connected
        // "kept" is the one stored message that the history checks below count.
        p.send("kept");
        EXPECT_TRUE(listener.wait_for(test::Process::Stream::Out, "peer> kept\n"));
        listener.kill();
    }
    // The key pinned by that first chat, compared against after each refused attempt.
    const std::optional<IdentityPublic> old_key = load_contacts(profile_).get(addr);
    ASSERT_TRUE(old_key);
    const struct {
        bool verified;
        std::string why;
    } cases[] = {{false, "the contact's key changed"}, {true, "the key of a verified contact changed"}};
    for (const auto& c : cases) {
        // The contact is marked verified before the second case, which changes the refusal reason.
        if (c.verified) update_contacts(profile_, [&](Contacts& book) { return book.mark_verified(addr); });
        // Same address but another profile directory, so a different key answers there.
        test::Process impostor({test::demo_bin(), "listen", addr}, second.path(), test::clean_env);
        const std::string new_fp = identity_of(impostor);
        ASSERT_TRUE(impostor.wait_for(test::Process::Stream::Out, "listening on"));
        Page p{srv.port, ""};
        p.send("connect " + addr);
        EXPECT_EQ(p.next(), "sys\nconnecting to " + addr + " …");
        // The pin frame reports the change, naming both the new and the previous fingerprint.
        EXPECT_EQ(p.next(), "pin\n{\"state\":\"changed\",\"contact\":\"" + addr + "\",\"fingerprint\":\"" + new_fp +
                                "\",\"previous\":\"" + old_fp + "\",\"history\":0}");
        EXPECT_TRUE(p.next().value_or("").starts_with("sas\n{\"emoji\":"));
        EXPECT_EQ(p.next(), "sys\nidentity for '" + addr + "' has CHANGED since you pinned it: previously " + old_fp +
                                ", now " + new_fp + ". Chat stopped: nothing was sent or recorded.");
        // why tells an unverified contact's changed key from a verified one's.
        EXPECT_EQ(p.next(), "end\n{\"why\":\"" + c.why + "\"}");
        EXPECT_EQ(p.next(), std::nullopt);
        // Nothing reached the new key's holder, nothing was recorded, the pin stays.
        EXPECT_TRUE(impostor.wait_for(test::Process::Stream::Out, "\n--- waiting for the next peer"));
        EXPECT_EQ(impostor.out().find("peer> "), std::string::npos);
        EXPECT_EQ(load_contacts(profile_).get(addr), old_key);
        EXPECT_EQ(load_contacts(profile_).is_verified(addr), c.verified);
        EXPECT_EQ(History::load(profile_, profile_.history_file(addr)).log().len(), 1u);
        impostor.kill();
    }

    // Accepting the key drops the old pin, which is why a second accept finds nothing and answers
    // 400.
    auto res = post(srv.port, "/api/accept-key", addr);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"accepted\":\"" + addr + "\"}");
    EXPECT_EQ(post(srv.port, "/api/accept-key", addr).result_int(), 400);  // nothing pinned any more

    // The impostor's directory again, so the same new key answers.
    test::Process renewed({test::demo_bin(), "listen", addr}, second.path(), test::clean_env);
    const std::string new_fp = identity_of(renewed);
    ASSERT_TRUE(renewed.wait_for(test::Process::Stream::Out, "listening on"));
    Page p{srv.port, ""};
    p.send("connect " + addr);
    EXPECT_EQ(p.next(), "sys\nconnecting to " + addr + " …");
    // New and unverified under the same name, and the one stored message comes next.
    EXPECT_EQ(p.next(), "pin\n{\"state\":\"new\",\"contact\":\"" + addr + "\",\"fingerprint\":\"" + new_fp +
                            "\",\"history\":1}");
    p.next();  // sas
    p.next();  // connected
    // The history count frame, then the stored message shown as the page's own.
    EXPECT_EQ(p.next(), "history\n1");
    EXPECT_EQ(p.next(), "you\nkept");
    EXPECT_FALSE(load_contacts(profile_).is_verified(addr));
}

TEST_F(Gui, AListeningPageChatsWithATerminalConnectorBothWays) {
    Server srv;
    test::TempDir other;
    const uint16_t addr_port = test::free_port();
    const std::string addr = "127.0.0.1:" + std::to_string(addr_port);
    // Here the page listens, and the terminal is the one that connects.
    Page p{srv.port, ""};
    p.send("listen " + addr);
    EXPECT_EQ(p.next(), "sys\nlistening on " + addr + " — share this address; waiting for a peer…");
    // The status line is sent before binding: connect once the port listens.
    ASSERT_TRUE(listening(addr_port));
    test::Process connector({test::demo_bin(), "connect", addr, "hello page"}, other.path(), test::clean_env);
    const std::string fp = identity_of(connector);
    // An incoming caller has no dialled address to be named by, so the contact is named by its
    // fingerprint.
    EXPECT_EQ(p.next(), pin_new(fp, fp));
    EXPECT_EQ(p.next(), "sas\n{\"emoji\":\"" + safety_line_of(connector) + "\"}");
    const auto line = p.next().value_or("");
    // The start and the end are checked separately because the caller's port in the middle is not
    // known in advance.
    EXPECT_TRUE(line.starts_with("sys\n✓ peer 127.0.0.1:")) << line;
    EXPECT_TRUE(line.ends_with(" connected; verified " + fp)) << line;
    EXPECT_EQ(p.next(), "peer\nhello page");
    p.send("hello terminal");
    EXPECT_TRUE(connector.wait_for(test::Process::Stream::Out, "peer> hello terminal\n"));
    EXPECT_TRUE(load_contacts(profile_).get(fp).has_value());
    EXPECT_EQ(p.next(), "delivery\n{\"id\":1,\"state\":\"sent\"}");
    // Closing the connector's input ends its chat; it exits 0 and the page sees the disconnect.
    connector.close_stdin();
    EXPECT_EQ(connector.wait_exit(), 0);
    EXPECT_EQ(p.next(), "sys\n[peer disconnected]");
}

/// The server's conversation with `name` as /api/conversations lists it (null when not listed).
nlohmann::json conversation(uint16_t port, const std::string& name) {
    // Returns the first conversation with that name; when there is none, it records a failure and
    // returns null.
    const std::string body = get(port, "/api/conversations").body();
    const auto all = nlohmann::json::parse(body);
    for (const auto& c : all["conversations"])
        if (c["name"] == name) return c;
    ADD_FAILURE() << "no conversation " << name << " in " << body;
    return nullptr;
}

/// Polls /api/conversations (at most 20 s) until `ok` holds for the conversation with `name`.
template <typename F>
nlohmann::json wait_conversation(uint16_t port, const std::string& name, F ok) {
    // Polls every 20 ms until the deadline; a null result counts as not there yet.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    nlohmann::json c;
    while (std::chrono::steady_clock::now() < deadline) {
        c = conversation(port, name);
        if (!c.is_null() && ok(c)) return c;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "conversation " << name << " never got there: " << c;
    // On timeout, a failure is recorded and the last state seen is returned.
    return c;
}

TEST_F(Gui, AChatThatEndsClosesThePageSocketAfterItsEnd) {
    Server srv;
    test::TempDir other;
    const std::string addr = "127.0.0.1:" + std::to_string(test::free_port());
    test::Process listener({test::demo_bin(), "listen", addr}, other.path(), test::clean_env);
    ASSERT_TRUE(listener.wait_for(test::Process::Stream::Out, "listening on"));
    Page p{srv.port, ""};
    p.send("connect " + addr);
    EXPECT_EQ(p.next(), "sys\nconnecting to " + addr + " …");
    EXPECT_TRUE(p.next().value_or("").starts_with("pin\n"));
    EXPECT_TRUE(p.next().value_or("").starts_with("sas\n"));
    EXPECT_TRUE(p.next().value_or("").starts_with("sys\n✓ connected; verified peer "));
    // While the chat runs, /api/conversations reports it connected; after the end it reports it
    // offline.
    EXPECT_EQ(conversation(srv.port, addr)["state"], "connected");
    listener.kill();
    EXPECT_EQ(p.next(), "sys\n[peer disconnected]");
    EXPECT_EQ(p.next(), "end\n{\"why\":\"peer disconnected\"}");
    // Nothing typed after the end can look sent: the socket is closed.
    EXPECT_EQ(p.next(), std::nullopt);
    EXPECT_EQ(conversation(srv.port, addr)["state"], "offline");
}

TEST_F(Gui, LeavingThePageKeepsTheChatWhichCountsUnreadAndReplaysOnReturn) {
    Server srv;
    test::TempDir other;
    const std::string addr = "127.0.0.1:" + std::to_string(test::free_port());
    test::Process listener({test::demo_bin(), "listen", addr}, other.path(), test::clean_env);
    ASSERT_TRUE(listener.wait_for(test::Process::Stream::Out, "listening on"));
    std::string pin, sas;
    {
        Page p{srv.port, ""};
        p.send("connect " + addr);
        p.next();  // connecting
        // The pin and sas frames are kept to compare with what the returning page gets.
        pin = p.next().value_or("");
        sas = p.next().value_or("");
        p.next();  // connected
        p.send("before leaving");
        EXPECT_EQ(p.next(), "delivery\n{\"id\":1,\"state\":\"sent\"}");
        EXPECT_TRUE(listener.wait_for(test::Process::Stream::Out, "peer> before leaving\n"));
        // A normal close of the page's socket; the chat keeps running on the server.
        p.ws.close(websocket::close_code::normal);
    }
    // The page is gone; the chat is not.
    listener.write("while you were away <b>\n");
    listener.write("and again\n");
    const auto c = wait_conversation(srv.port, addr, [](const nlohmann::json& c) { return c["unread"] == 2; });
    EXPECT_EQ(c["state"], "connected");
    EXPECT_EQ(c["last"]["from"], "peer");
    EXPECT_EQ(c["last"]["text"], "and again");
    // Marked verified meanwhile: the chat's key is shown as it stands now.
    ASSERT_TRUE(update_contacts(profile_, [&](Contacts& book) { return book.mark_verified(addr); }));
    std::string verified_pin = pin;
    const std::string was_new = "\"state\":\"new\"";
    ASSERT_NE(verified_pin.find(was_new), std::string::npos) << pin;
    verified_pin.replace(verified_pin.find(was_new), was_new.size(), "\"state\":\"verified\"");

    // Coming back (a dial by its name) shows the same chat: no new connection,
    // what it said so far with the times it came, then live.
    Page back{srv.port, ""};
    // Dialling the conversation's name reattaches to the running chat instead of opening a new
    // connection.
    back.send("dial " + addr);
    EXPECT_EQ(back.next(), verified_pin);
    EXPECT_EQ(back.next(), sas);
    EXPECT_TRUE(back.next().value_or("").starts_with("sys\n✓ connected; verified peer "));
    const std::vector<std::string> said = {"you\nbefore leaving", "peer\nwhile you were away <b>", "peer\nand again"};
    // Each replayed line is preceded by an at frame, and the three come in the order they were
    // said, the page's own first.
    for (const std::string& want : said) {
        EXPECT_TRUE(back.next().value_or("").starts_with("at\n"));
        EXPECT_EQ(back.next(), want);
    }
    // Replaying to a page clears the unread count.
    EXPECT_EQ(conversation(srv.port, addr)["unread"], 0);
    // Texts of this page are numbered from 1 again.
    back.send("after coming back");
    EXPECT_EQ(back.next(), "delivery\n{\"id\":1,\"state\":\"sent\"}");
    EXPECT_TRUE(listener.wait_for(test::Process::Stream::Out, "peer> after coming back\n"));
    // Searches for a second "peer connected from" after the first; npos means the listener saw
    // only one connection.
    EXPECT_EQ(listener.out().find("peer connected from", listener.out().find("peer connected from") + 1), std::string::npos)
        << "the listener saw a second connection";
    listener.kill();
}

TEST_F(Gui, ACallerWhoIsNoContactWaitsAsARequestAndNothingIsPinnedBeforeTheAccept) {
    Server srv;
    // The server's direct listener address, which callers connect to.
    const std::string direct = nlohmann::json::parse(get(srv.port, "/api/config").body())["directBound"];
    ASSERT_FALSE(direct.empty());
    test::TempDir caller_dir;
    auto requests = [&] { return nlohmann::json::parse(get(srv.port, "/api/conversations").body())["requests"]; };
    // Polls the request list every 20 ms, for up to 20 s, until one appears.
    auto wait_request = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return requests();
    };

    // Refused: the caller's chat ends, and nothing of it stays.
    {
        // This caller has no contact entry here, so it waits as a request carrying its
        // fingerprint, emoji and source address.
        test::Process caller({test::demo_bin(), "connect", direct, "let me in"}, caller_dir.path(), test::clean_env);
        const std::string fp = identity_of(caller);
        const auto r = wait_request();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["fingerprint"], fp);
        EXPECT_EQ(r[0]["sas"], safety_line_of(caller));
        EXPECT_TRUE(r[0]["from"].get<std::string>().starts_with("127.0.0.1:"));
        // While it waits, nothing is pinned and no history file exists for it.
        EXPECT_EQ(load_contacts(profile_).len(), 0u);
        EXPECT_FALSE(std::filesystem::exists(profile_.history_file(fp)));
        // Refusing by id ends the caller's chat, and the caller exits 0. The id is then gone, so
        // refusing it again is 400.
        EXPECT_EQ(post(srv.port, "/api/requests/refuse", r[0]["id"].get<std::string>()).result_int(), 200);
        EXPECT_EQ(caller.wait_exit(), 0);
        EXPECT_TRUE(requests().empty());
        EXPECT_EQ(load_contacts(profile_).len(), 0u);
        EXPECT_EQ(post(srv.port, "/api/requests/refuse", r[0]["id"].get<std::string>()).result_int(), 400);
    }

    // Accepted under a name: pinned then, and its chat (with what it said
    // while waiting) is that contact's conversation.
    const IdentityPublic someone_else = Identity::generate().public_key();
    update_contacts(profile_, [&](Contacts& book) {
        book.verify_or_pin("Ann", someone_else);
        return true;
    });
    {
        test::Process caller({test::demo_bin(), "connect", direct, "let me in"}, caller_dir.path(), test::clean_env);
        const std::string fp = identity_of(caller);
        const auto r = wait_request();
        ASSERT_EQ(r.size(), 1u);
        const std::string id = r[0]["id"];
        const struct {
            std::string body;
            std::string error;
        } refused[] = {
            {id + "\n", "need a name for them"},
            {"nosuchid\nZed", "no such request (it was answered, or it expired)"},
            {id + "\nAnn", "'Ann' is already a contact with another key (" + key_fingerprint(someone_else) +
                               "); choose another name"},
        };
        // Each bad accept is refused with its message and leaves the request waiting.
        for (const auto& c : refused) {
            auto res = post(srv.port, "/api/requests/accept", c.body);
            EXPECT_EQ(res.result_int(), 400) << c.body;
            EXPECT_EQ(nlohmann::json::parse(res.body())["error"], c.error) << c.body;
        }
        EXPECT_EQ(requests().size(), 1u);  // still waiting for a usable name
        // Accepting under a free name pins the caller's key as "Zed".
        EXPECT_EQ(post(srv.port, "/api/requests/accept", id + "\nZed").body(), "{\"contact\":\"Zed\"}");
        ASSERT_TRUE(load_contacts(profile_).get("Zed").has_value());
        EXPECT_EQ(key_fingerprint(*load_contacts(profile_).get("Zed")), fp);
        // The message sent while waiting counts as one unread in Zed's conversation.
        wait_conversation(srv.port, "Zed", [](const nlohmann::json& c) { return c["unread"] == 1; });
        Page p{srv.port, ""};
        p.send("dial Zed");
        // The pin frame reports no history, yet the message sent while waiting is then replayed
        // with its at frame.
        EXPECT_EQ(p.next(), "pin\n{\"state\":\"new\",\"contact\":\"Zed\",\"fingerprint\":\"" + fp + "\",\"history\":0}");
        p.next();  // sas
        p.next();  // connected
        EXPECT_TRUE(p.next().value_or("").starts_with("at\n"));
        EXPECT_EQ(p.next(), "peer\nlet me in");
        p.send("welcome");
        EXPECT_TRUE(caller.wait_for(test::Process::Stream::Out, "peer> welcome\n"));
        caller.close_stdin();
        EXPECT_EQ(caller.wait_exit(), 0);
    }

    // The same person calling again, from another port: straight to its conversation.
    {
        // caller_dir again, so the caller keeps the identity accepted as Zed. No new request
        // appears, and the contacts stay Ann and Zed.
        test::Process caller({test::demo_bin(), "connect", direct, "me again"}, caller_dir.path(), test::clean_env);
        wait_conversation(srv.port, "Zed", [](const nlohmann::json& c) { return c["last"]["text"] == "me again"; });
        EXPECT_TRUE(requests().empty());
        EXPECT_EQ(load_contacts(profile_).len(), 2u);
        caller.kill();
    }
}

TEST_F(Gui, TheDirectAddressesAreSettingsAppliedAtOnceAndKeptForTheNextStart) {
    // The acceptor below keeps this port busy, so listening on it fails with "Address already in
    // use".
    const uint16_t in_use = test::free_port();
    net::io_context io_taken;
    tcp::acceptor taken{io_taken, {net::ip::address_v4::loopback(), in_use}};
    const uint16_t free = test::free_port();
    {
        // The server lives in its own scope, so it is gone before a second server starts on the
        // same profile.
        Server srv;
        auto config = [&] { return nlohmann::json::parse(get(srv.port, "/api/config").body()); };
        const std::string first = config()["directBound"];
        const struct {
            std::string body;
            // nullopt marks a setting that the server takes.
            std::optional<std::string> error;  // nothing: taken
        } cases[] = {
            {"direct-listen\nnot an address", "'not an address' is not an address: write host:port, for example 127.0.0.1:7777"},
            {"direct-listen\n127.0.0.1:" + std::to_string(in_use), "listening on 127.0.0.1:" + std::to_string(in_use) +
                                                                       ": Address already in use"},
            {"direct-publish\nno port here", "'no port here' is not an address: write host:port, for example 127.0.0.1:7777"},
            {"direct-listen\n127.0.0.1:" + std::to_string(free), std::nullopt},
            {"direct-publish\n203.0.113.7:4000", std::nullopt},
        };
        // Bad or unbindable addresses are refused with their message and leave the running
        // listener alone; good ones apply at once.
        for (const auto& c : cases) {
            auto res = post(srv.port, "/api/settings", c.body);
            const auto j = nlohmann::json::parse(res.body());
            if (c.error) {
                EXPECT_EQ(j.value("error", ""), *c.error) << c.body;
                EXPECT_EQ(config()["directBound"], first) << c.body;  // the listener stays
            } else {
                EXPECT_EQ(res.result_int(), 200) << res.body();
            }
        }
        const auto now = config();
        EXPECT_EQ(now["directBound"], "127.0.0.1:" + std::to_string(free));
        EXPECT_EQ(now["directPublished"], "203.0.113.7:4000");
        // The old port is closed, the new one takes calls.
        net::io_context io;
        tcp::socket s{io};
        boost::system::error_code ec;
        // The port is the part of directBound after its last ':'.
        const uint16_t first_port = static_cast<uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
        // Connecting to the first port must fail, since moving the listener closed it.
        s.connect({net::ip::address_v4::loopback(), first_port}, ec);
        EXPECT_TRUE(ec) << "the first listener still takes calls";
        tcp::socket t{io};
        t.connect({net::ip::address_v4::loopback(), free}, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // A new server on the same profile reads the saved direct-listen and direct-publish values
    // back.
    Server again;
    const auto kept = nlohmann::json::parse(get(again.port, "/api/config").body());
    EXPECT_EQ(kept["directListen"], "127.0.0.1:" + std::to_string(free));
    EXPECT_EQ(kept["directPublish"], "203.0.113.7:4000");
}

TEST_F(Gui, DialResolvesTheContactThroughTheDirectoryAndNeedsADirectAddress) {
    // true starts the server with HYLDREX_RELAY naming the relay, which dialling by identity
    // needs.
    WithRelay w{true};
    auto& [relay, srv, other] = w;
    auto in_other = [&](std::vector<std::string> args) { return w.in_other(std::move(args)); };
    // An invite gives the page and the terminal profile a pairwise root.
    const auto accepted = w.befriend().second;
    ASSERT_EQ(accepted["accepted"].size(), 1u) << accepted;
    const std::string other_fp = accepted["accepted"][0]["name"];
    // Opens a page, dials, and collects every frame until the server closes the socket.
    auto dial = [&](const std::string& name) {
        Page p{srv.port, ""};
        p.send("dial " + name);
        std::vector<std::string> lines;
        while (auto line = p.next()) lines.push_back(*line);
        return lines;
    };

    // An unknown name gives a resolving line, then a failure line, and then the socket closes.
    EXPECT_EQ(dial("nobody"), (std::vector<std::string>{
                                  "sys\nresolving 'nobody' by identity via the relay…",
                                  "sys\ncould not resolve 'nobody' (unknown contact, no pairwise root, or no record)"}));

    // A record with only an onion address resolves, but this build cannot use it.
    ASSERT_EQ(in_other({"dir-publish", relay.addr(), "abcdefghijklmnop.onion"}).status, 0);
    EXPECT_EQ(dial(other_fp), (std::vector<std::string>{
                                  "sys\nresolving '" + other_fp + "' by identity via the relay…",
                                  "sys\nresolved '" + other_fp + "', but no usable address for this build"}));

    // The newer record with a direct address is dialled, and the chat opens.
    const std::string addr = "127.0.0.1:" + std::to_string(test::free_port());
    // A newer record that also has a direct address; that address is the one dialled.
    ASSERT_EQ(in_other({"dir-publish", relay.addr(), "abcdefghijklmnop.onion", addr}).status, 0);
    // Runs in the befriended terminal's directory, so it answers with that contact's identity.
    test::Process listener({test::demo_bin(), "listen", addr}, other.path(), test::clean_env);
    ASSERT_TRUE(listener.wait_for(test::Process::Stream::Out, "listening on"));
    Page p{srv.port, ""};
    p.send("dial " + other_fp);
    EXPECT_EQ(p.next(), "sys\nresolving '" + other_fp + "' by identity via the relay…");
    EXPECT_EQ(p.next(), "sys\nresolved '" + other_fp + "' → connect " + addr);
    EXPECT_EQ(p.next(), "sys\nconnecting to " + addr + " …");
    // One person, one contact: the dialled contact is known under its own name, not the address.
    EXPECT_EQ(p.next(), "pin\n{\"state\":\"known\",\"contact\":\"" + other_fp + "\",\"fingerprint\":\"" + other_fp +
                            "\",\"history\":0}");
    EXPECT_TRUE(p.next().value_or("").starts_with("sas\n"));
    EXPECT_TRUE(p.next().value_or("").starts_with("sys\n✓ connected; verified peer "));
    p.send("dialled by identity");
    EXPECT_TRUE(listener.wait_for(test::Process::Stream::Out, "peer> dialled by identity\n"));
    p.ws.close(websocket::close_code::normal);
    listener.kill();
    // No contact exists under the address, and the message is recorded under the fingerprint.
    EXPECT_FALSE(load_contacts(profile_).get(addr).has_value());
    EXPECT_EQ(History::load(profile_, profile_.history_file(other_fp)).log().len(), 1u);

    // Whoever else answers at the published address is refused before anything is pinned.
    test::TempDir impostor_dir;
    // Another profile listens at the published address, so its key is not the one expected.
    test::Process impostor({test::demo_bin(), "listen", addr}, impostor_dir.path(), test::clean_env);
    const std::string impostor_fp = identity_of(impostor);
    ASSERT_TRUE(impostor.wait_for(test::Process::Stream::Out, "listening on"));
    EXPECT_EQ(dial(other_fp), (std::vector<std::string>{
                                  "sys\nresolving '" + other_fp + "' by identity via the relay…",
                                  "sys\nresolved '" + other_fp + "' → connect " + addr,
                                  "sys\nconnecting to " + addr + " …",
                                  "sys\nhandshake failed: peer identity " + impostor_fp + " is not the expected " +
                                      other_fp + " — aborting (possible MITM); nothing was pinned"}));
    // The handshake refusal pins nothing, so only the befriended contact remains.
    EXPECT_EQ(load_contacts(profile_).len(), 1u);
}

}  // namespace
}  // namespace hyldrex::demo
