// One connection of the server (private to the server): reads a request
// under the limits, hands it to the handler, writes the answer, and again
// while the client keeps the connection.
#pragma once

#include <utility>  // before Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "serve/http.hpp"
#include "serve/http_listener.hpp"

namespace rig::serve::http {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(boost::asio::ip::tcp::socket socket, Server::Impl& server);

    void start() { read(); }

    // Waiting for a request, reading one, or lingering after a refusal: not
    // answering one. Such a connection may be closed to make room.
    bool waiting() const { return waiting_; }

    void close();

private:
    void read();
    void on_head(boost::beast::error_code ec);
    void on_request(boost::beast::error_code ec);
    void write(Response response, bool keep, bool head);
    // Answers and closes: the rest of what the client sends is not read.
    void refuse(int status, const std::string& reason);
    void linger();
    void drain();
    void failed(boost::beast::error_code ec);

    boost::beast::tcp_stream stream_;
    Server::Impl& server_;
    const Limits& limits_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    boost::beast::http::response<boost::beast::http::string_body> res_;
    bool waiting_ = true;
    char scrap_[4096];
};

}  // namespace rig::serve::http
