/*
 * Drives one connection as a chain of asynchronous steps: read() leads to on_head(), on_request(),
 * the handler and write(), then back to read() or on to linger(). Each pending operation holds a
 * shared pointer to the session, which is destroyed when the last one ends. Read errors go through
 * failed(), which either answers with a refusal or closes.
 */
#include "serve/http_session.hpp"

namespace rig::serve::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a refused client may go on sending what it had begun before the
// connection closes: long enough that it reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(1);

}  // namespace

// The buffer can never grow past head and body limits together, 24 KiB by default.
Session::Session(tcp::socket socket, Server::Impl& server)
    : stream_(std::move(socket)),
      server_(server),
      limits_(server.limits),
      buffer_(limits_.head_bytes + limits_.body_bytes) {}

// Errors are ignored because the client may already be gone. Closing cancels pending operations,
// whose handlers then run with an error and let go of the session.
void Session::close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void Session::read() {
    // A parser serves one message, so each request needs a new one. The buffer stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits_.head_bytes));
    parser_->body_limit(limits_.body_bytes);
    waiting_ = true;
    stream_.expires_after(limits_.request_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
}

void Session::on_head(beast::error_code ec) {
    if (ec) return failed(ec);
    const auto& head = parser_->get();
    // Counted before the body is read: 64 fields pass by default, 65 do not.
    if (static_cast<size_t>(std::distance(head.begin(), head.end())) > limits_.header_fields)
        return refuse(431, "the request has more than " + std::to_string(limits_.header_fields) + " header fields");
    // The body under the same deadline as the head.
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
}

void Session::on_request(beast::error_code ec) {
    if (ec) return failed(ec);
    // From here make_room() passes this connection over, and no deadline runs, since the handler
    // may reply much later.
    waiting_ = false;
    stream_.expires_never();
    bhttp::request<bhttp::string_body> message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.fields.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    const bool keep = message.keep_alive(), head = message.method() == bhttp::verb::head;
    auto self = shared_from_this();
    // The handler sees `request` by reference and must copy what it needs after returning. Its
    // reply may come from another thread, so the write is posted to the stream's executor.
    server_.handler(request, [self, keep, head](Response response) {
        asio::post(self->stream_.get_executor(), [self, keep, head, response = std::move(response)]() mutable {
            self->write(std::move(response), keep, head);
        });
    });
}

void Session::write(Response response, bool keep, bool head) {
    // Kept as a member because the asynchronous write needs it until it completes; 11 means
    // HTTP/1.1.
    res_ = {static_cast<bhttp::status>(response.status), 11};
    for (const auto& [name, value] : server_.fields) res_.set(name, value);
    if (!response.type.empty()) res_.set(bhttp::field::content_type, response.type);
    res_.body() = std::move(response.body);
    res_.keep_alive(keep);
    res_.prepare_payload();
    if (head) res_.body().clear();  // the length of what GET would send, without it
    stream_.expires_after(limits_.write_deadline);
    bhttp::async_write(stream_, res_, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
        if (ec) return self->close();
        if (keep) return self->read();
        self->linger();
    });
}

// Never keeps the connection: the unread rest of the request would be taken for the next one.
void Session::refuse(int status, const std::string& reason) { write(Server::error(status, reason), false, false); }

// Stop sending, then drop what the client still sends for a moment, so that
// it gets the answer rather than a reset.
void Session::linger() {
    waiting_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once and not renewed by drain(), so a client that keeps sending is still cut off after
    // one second.
    stream_.expires_after(kLinger);
    drain();
}

void Session::drain() {
    stream_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->drain();
    });
}

void Session::failed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit)
        return refuse(431, "the request head is larger than " + std::to_string(limits_.head_bytes) + " bytes");
    if (ec == bhttp::error::body_limit)
        return refuse(413, "the request body is larger than " + std::to_string(limits_.body_bytes) + " bytes");
    if (ec == bhttp::error::buffer_overflow)
        return parser_->is_header_done() ? refuse(413, "the request body is too large")
                                         : refuse(431, "the request head is too large");
    // The client left, the deadline passed (the stream is closed then), or room was made.
    const auto& malformed = bhttp::make_error_code(bhttp::error::bad_method).category();
    // The first two errors share the parser's category but mean the client went away, so they are
    // named before the category test. What remains is malformed input.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec.category() != malformed)
        return close();
    refuse(400, "the request is not well-formed HTTP/1.1 (" + ec.message() + ")");
}

}  // namespace rig::serve::http
