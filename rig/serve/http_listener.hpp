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
    // Room for an answer of `bytes` among those being written, closing the
    // oldest connections still taking theirs (not `asking`); false when even
    // that cannot make it.
    bool make_send_room(size_t bytes, const Session* asking);

    Handler handler;
    const Fields fields;
    const Limits limits;
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry{io};
    std::list<std::weak_ptr<Session>> sessions;  // the oldest first
    std::error_code failure;
    size_t sending = 0;  // bytes of the answers being written
};

}  // namespace rig::serve::http
