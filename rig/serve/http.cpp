#include "serve/http.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>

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

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> Request::values(std::string_view name) const {
    std::vector<std::string_view> found;
    for (const auto& [field, value] : fields)
        if (iequals(field, name)) found.push_back(value);
    return found;
}

Response Server::error(int status, std::string_view reason) {
    // Reasons may quote what a client sent: bytes that are not UTF-8 are replaced, not fatal.
    return {status, "application/json",
            nlohmann::json{{"error", reason}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

class Session;

struct Server::Impl {
    Impl(Handler h, Fields f, Limits l) : handler(std::move(h)), fields(std::move(f)), limits(l) {}

    void accept();
    void make_room();

    Handler handler;
    const Fields fields;
    const Limits limits;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    std::list<std::weak_ptr<Session>> sessions;  // the oldest first
    std::error_code failure;
};

// One connection: reads a request, hands it to the handler, writes the
// answer, and again while the client keeps the connection.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server::Impl& server)
        : stream_(std::move(socket)),
          server_(server),
          limits_(server.limits),
          buffer_(limits_.head_bytes + limits_.body_bytes) {}

    void start() { read(); }

    // Waiting for a request, reading one, or lingering after a refusal: not
    // answering one. Such a connection may be closed to make room.
    bool waiting() const { return waiting_; }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(limits_.head_bytes));
        parser_->body_limit(limits_.body_bytes);
        waiting_ = true;
        stream_.expires_after(limits_.request_deadline);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return failed(ec);
        const auto& head = parser_->get();
        if (static_cast<size_t>(std::distance(head.begin(), head.end())) > limits_.header_fields)
            return refuse(431, "the request has more than " + std::to_string(limits_.header_fields) + " header fields");
        // The body under the same deadline as the head.
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
    }

    void on_request(beast::error_code ec) {
        if (ec) return failed(ec);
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
        server_.handler(request, [self, keep, head](Response response) {
            asio::post(self->stream_.get_executor(), [self, keep, head, response = std::move(response)]() mutable {
                self->write(std::move(response), keep, head);
            });
        });
    }

    void write(Response response, bool keep, bool head) {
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

    // Answers and closes: the rest of what the client sends is not read.
    void refuse(int status, const std::string& reason) { write(Server::error(status, reason), false, false); }

    // Stop sending, then drop what the client still sends for a moment, so
    // that it gets the answer rather than a reset.
    void linger() {
        waiting_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        drain();
    }
    void drain() {
        stream_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void failed(beast::error_code ec) {
        if (ec == bhttp::error::header_limit)
            return refuse(431, "the request head is larger than " + std::to_string(limits_.head_bytes) + " bytes");
        if (ec == bhttp::error::body_limit)
            return refuse(413, "the request body is larger than " + std::to_string(limits_.body_bytes) + " bytes");
        if (ec == bhttp::error::buffer_overflow)
            return parser_->is_header_done() ? refuse(413, "the request body is too large")
                                             : refuse(431, "the request head is too large");
        // The client left, the deadline passed (the stream is closed then), or room was made.
        const auto& malformed = bhttp::make_error_code(bhttp::error::bad_method).category();
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec.category() != malformed)
            return close();
        refuse(400, "the request is not well-formed HTTP/1.1 (" + ec.message() + ")");
    }

    beast::tcp_stream stream_;
    Server::Impl& server_;
    const Limits& limits_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::response<bhttp::string_body> res_;
    bool waiting_ = true;
    char scrap_[4096];
};

void Server::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
            // Out of file descriptors: free one and try again shortly.
            for (auto it = sessions.begin(); it != sessions.end(); ++it)
                if (auto s = it->lock(); s && s->waiting()) {
                    s->close();
                    sessions.erase(it);
                    break;
                }
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        if (ec) {
            failure = std::error_code(ec.value(), std::generic_category());
            io.stop();
            return;
        }
        make_room();
        auto session = std::make_shared<Session>(std::move(socket), *this);
        sessions.push_back(session);
        session->start();
        accept();
    });
}

// At the limit, the oldest connection that is not being answered goes.
void Server::Impl::make_room() {
    sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    if (sessions.size() < limits.connections) return;
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (auto s = it->lock(); s && s->waiting()) {
            s->close();
            sessions.erase(it);
            return;
        }
}

Server::Server(Handler handler, Fields fields, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(fields), limits)) {}

Server::~Server() = default;

int Server::listen(int port) {
    try {
        const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        auto& a = impl_->acceptor;
        a.open(at.protocol());
        a.set_option(asio::socket_base::reuse_address(true));
        // Every failed accept comes to us (Asio retries some on its own otherwise).
        a.set_option(asio::socket_base::enable_connection_aborted(true));
        a.bind(at);
        a.listen(asio::socket_base::max_listen_connections);
        return a.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category());
    }
}

std::error_code Server::run() {
    impl_->accept();
    impl_->io.run();
    return impl_->failure;
}

void Server::stop() { impl_->io.stop(); }

}  // namespace rig::serve::http
