// The two routes that move files over HTTP, served on the request's own
// connection: the page's upload, whose body is streamed to disk, and the
// download of a received file. Both run only after the request was screened
// (Host, Origin, cookie).
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "gui/chat_files.hpp"
#include "gui/gui_routes.hpp"

namespace hyldrex::demo {

/// A request whose header has been read and whose body has not.
using HttpHeadParser = http::request_parser<http::empty_body>;

/// The header field that carries the uploaded file's name, percent-encoded UTF-8.
constexpr std::string_view upload_name_field = "x-file-name";

/// POST /api/upload: the body, of the length its Content-Length announces, is
/// the file; the name comes in the x-file-name field. It is written to a new
/// upload of `uploads` and answered {"upload":ID,"name":...,"size":N}.
/// Refused before any of the body is read: no length (411), a bad or missing
/// name (400), a file that would leave less than 64 MiB free where uploads
/// are kept (413); the connection is then closed. A body that stops short, or
/// that cannot be written (500), leaves nothing behind. Gives whether the
/// connection may serve another request.
net::awaitable<bool> serve_upload(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                  HttpHeadParser& head, Uploads& uploads);

/// GET /api/files/{id}: exactly the bytes of the received file with that id,
/// as an attachment under its announced name; 404 with a JSON error for an id
/// that is not one of this server's received files, or whose file changed.
/// Gives whether the connection may serve another request.
net::awaitable<bool> serve_download(boost::beast::tcp_stream& stream, const HttpRequest& req,
                                    const Downloads& downloads);

/// Serves the request whose header `head` holds when it is one of the two
/// file routes: screened as every request is (403, 404/405, 401 first, and
/// the connection then closed), then served. Nothing for any other route,
/// whose body is still to be read. Otherwise whether the connection may
/// serve another request.
net::awaitable<std::optional<bool>> serve_file_route(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                                     HttpHeadParser& head, const Site& site, const Access& access,
                                                     const ChatFiles& files);

}  // namespace hyldrex::demo
