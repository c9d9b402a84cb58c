// Uploads streamed to disk and downloads streamed from it.
#include "gui/file_routes.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/file.hpp>

#include "session/chat.hpp"

namespace hyldrex::demo {
namespace {

namespace beast = boost::beast;

/// A transfer that moves nothing for this long is given up.
constexpr std::chrono::seconds idle_limit{60};

/// Bytes read from the page at a time.
constexpr std::size_t upload_block = 64 * 1024;

// Builds a JSON reply that is never cached. The connection is kept only when the caller allows it
// and the request asked for it, so every reply built with keep false closes the connection.
// prepare_payload sets Content-Length from the body.
template <typename Req>
HttpResponse json_answer(const Req& req, http::status status, std::string body, bool keep) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep && req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

template <typename Req>
HttpResponse json_error(const Req& req, http::status status, std::string_view msg, bool keep) {
    // The message goes through json_str, so quotes or control characters in it still give valid
    // JSON of the form {"error":"..."}.
    return json_answer(req, status, "{\"error\":" + json_str(msg) + "}", keep);
}

// Each write gets its own idle deadline. The result is true only when the write succeeded and the
// reply kept the connection alive; the caller uses it to decide whether to read another request.
net::awaitable<bool> write_answer(beast::tcp_stream& stream, const HttpResponse& res) {
    stream.expires_after(idle_limit);
    auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    co_return !ec && res.keep_alive();
}

std::string size_text(uint64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

net::awaitable<bool> serve_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer, HttpHeadParser& head,
                                  Uploads& uploads) {
    const auto& req = head.get();
    // Anything refused here leaves the body unread: the connection cannot go on.
    const auto length = head.content_length();
    // A missing length or a chunked body is refused before any of the body is read, so the reply
    // must close the connection.
    if (!length || head.chunked())
        co_return co_await write_answer(stream, json_error(req, http::status::length_required,
                                                           "an upload needs its Content-Length", false));
    const auto field = req.find(upload_name_field);
    // An absent x-file-name field and a name that upload_name rejects both end in the same 400.
    const std::optional<std::string> name =
        field == req.end() ? std::nullopt : upload_name(std::string_view{field->value().data(), field->value().size()});
    if (!name)
        co_return co_await write_answer(
            stream, json_error(req, http::status::bad_request,
                               "an upload needs its file name, percent-encoded UTF-8, in x-file-name", false));
    // The same rule as for a file received: it must leave keep_free_bytes free.
    if (const auto avail = free_space_of(uploads.folder());
        avail && (*avail < keep_free_bytes || *length > *avail - keep_free_bytes)) {
        // The condition above subtracts only when avail is at least keep_free_bytes. Here, avail
        // equal to keep_free_bytes plus 10 gives 10 usable, and avail below keep_free_bytes gives
        // 0 instead of wrapping around. When free_space_of gives nothing, the check is skipped.
        const uint64_t usable = *avail < keep_free_bytes ? 0 : *avail - keep_free_bytes;
        co_return co_await write_answer(
            stream, json_error(req, http::status::payload_too_large,
                               "not enough free disk space: the file has " + size_text(*length) + ", and " +
                                   size_text(usable) + " can be used while keeping 64 MiB free",
                               false));
    }

    // From here on, every exit either abandons or completes started.id, so a stopped upload leaves
    // nothing behind.
    Uploads::Started started = uploads.begin(*name, *length);
    if (started.error)
        co_return co_await write_answer(stream, json_error(req, http::status::internal_server_error,
                                                           "cannot store the upload: " + started.error.message(), false));

    // The body parser takes over the header parser's state. The body is then read from bytes
    // already in `buffer` past the header, then from the stream, up to the announced length.
    http::request_parser<http::buffer_body> body{std::move(head)};
    body.body_limit(*length);
    std::array<char, upload_block> block{};
    std::error_code write_error;
    bool short_body = false;
    // Each pass points the buffer_body at the whole block. need_buffer only means the block is
    // full.
    while (!body.is_done()) {
        body.get().body().data = block.data();
        body.get().body().size = block.size();
        stream.expires_after(idle_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, body, net::as_tuple(net::use_awaitable));
        if (ec == http::error::need_buffer) ec = {};
        // The bytes read are what the parser left unfilled subtracted from the block. For example,
        // 65536 minus 4096 left gives 61440.
        const std::size_t got = block.size() - body.get().body().size;
        // After the first write failure nothing more is written, but the body is still read to its
        // end so that the 500 can be answered.
        if (!write_error && got > 0)
            write_error = write_all(started.file.fd(), std::span{reinterpret_cast<const uint8_t*>(block.data()), got});
        // Any other read error, such as the deadline, a closed socket or the body limit, leaves
        // the body short.
        if (ec) {
            short_body = true;
            break;
        }
    }
    // Assigning an empty DurableFile releases the upload's descriptor before the upload is
    // abandoned or completed.
    started.file = DurableFile{};  // closed
    if (short_body) {
        // The page went away or cancelled: nothing is kept.
        uploads.abandon(started.id);
        // No answer is sent: the body is only partly read.
        co_return false;
    }
    if (write_error) {
        uploads.abandon(started.id);
        // `head` was moved from, so the request is taken from the body parser.
        co_return co_await write_answer(stream, json_error(body.get(), http::status::internal_server_error,
                                                           "cannot store the upload: " + write_error.message(), false));
    }
    uploads.complete(started.id);
    co_return co_await write_answer(stream, json_answer(body.get(), http::status::ok,
                                                        "{\"upload\":" + json_str(started.id) + ",\"name\":" +
                                                            json_str(*name) + ",\"size\":" + std::to_string(*length) + "}",
                                                        true));
}

net::awaitable<bool> serve_download(beast::tcp_stream& stream, const HttpRequest& req, const Downloads& downloads) {
    // The id is whatever follows download_prefix in the target. is_file_id screens it before
    // downloads.open is asked, and any failure is a 404 that keeps the connection.
    const std::string_view target{req.target().data(), req.target().size()};
    const std::string_view id = target.substr(download_prefix.size());
    std::optional<Downloads::Open> found = is_file_id(id) ? downloads.open(id) : std::nullopt;
    if (!found)
        co_return co_await write_answer(stream, json_error(req, http::status::not_found, "no such file", true));

    beast::file file;
    boost::system::error_code ec;
    // The descriptor's ownership moves from found->file to the beast::file.
    file.native_handle(found->file.release());
    http::response<http::file_body> res{http::status::ok, req.version()};
    // reset takes the file and reads its size for Content-Length; a failure gives a 500 and
    // closes.
    res.body().reset(std::move(file), ec);
    if (ec)
        co_return co_await write_answer(stream, json_error(req, http::status::internal_server_error,
                                                           "cannot read the file: " + ec.message(), false));
    // Attachment, nosniff and a sandboxing policy make the browser save the bytes rather than
    // render them.
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, attachment_disposition(found->name));
    res.set("x-content-type-options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("content-security-policy", "default-src 'none'; sandbox");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::response_serializer<http::file_body> out{res};
    // The file is written piece by piece, and each piece resets the deadline. A large file is
    // therefore cut off only by a stall longer than idle_limit, not by its total time.
    while (!out.is_done()) {
        stream.expires_after(idle_limit);
        auto [wec, n] = co_await http::async_write_some(stream, out, net::as_tuple(net::use_awaitable));
        if (wec) co_return false;
    }
    co_return res.keep_alive();
}

net::awaitable<std::optional<bool>> serve_file_route(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     HttpHeadParser& head, const Site& site, const Access& access,
                                                     const ChatFiles& files) {
    // The probe copies only the header, so routing and screening run before any body is read.
    HttpRequest probe{head.get().base()};
    const auto route = find_route(probe);
    const Route* r = std::get_if<Route>(&route);
    // Other routes get nothing back, with `head` untouched, and the caller reads their bodies
    // itself.
    if (!r || (*r != Route::Upload && *r != Route::Download)) co_return std::nullopt;
    // A body this server does not read ends the connection after the answer.
    const bool has_body = head.chunked() || head.content_length().value_or(0) > 0;
    auto screened = screen(site, access, probe);
    if (auto* refusal = std::get_if<HttpResponse>(&screened)) {
        // A refusal leaves any body unread, so the connection is closed after it.
        refusal->keep_alive(false);
        co_return co_await write_answer(stream, *refusal);
    }
    if (*r == Route::Upload) co_return co_await serve_upload(stream, buffer, head, *files.uploads);
    const bool keep = co_await serve_download(stream, probe, *files.downloads);
    co_return keep && !has_body;
}

}  // namespace hyldrex::demo
