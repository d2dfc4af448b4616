// The server's listening side (private to the server): accepts connections
// on the loopback address, starts a session for each, and closes the oldest
// idle one when the connections run out.
#pragma once

#include <utility>  // before Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <list>
#include <memory>
#include <system_error>

#include "serve/http.hpp"

namespace rig::serve::http {

class Session;

struct Server::Impl {
    Impl(Handler h, Fields f, Limits l) : handler(std::move(h)), fields(std::move(f)), limits(l) {}

    void accept();
    void make_room();

    Handler handler;
    const Fields fields;
    const Limits limits;
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry{io};
    std::list<std::weak_ptr<Session>> sessions;  // the oldest first
    std::error_code failure;
};

}  // namespace rig::serve::http
