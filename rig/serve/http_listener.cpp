/*
 * Runs the accepting side of the server on one io_context: listen() binds the port, run() starts a
 * chain of asynchronous accepts and blocks, and stop() ends it. The sessions keep themselves alive
 * through their pending operations, so the list here holds only weak pointers, oldest first, used
 * to choose which connection to close.
 */
#include "serve/http_listener.hpp"

#include "serve/http_session.hpp"

namespace rig::serve::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void Server::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // The acceptor was closed or cancelled: the chain ends here, with no new accept.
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
        // Any other error ends the server: run() returns this reason once the context stops.
        if (ec) {
            failure = std::error_code(ec.value(), std::generic_category());
            io.stop();
            return;
        }
        make_room();
        auto session = std::make_shared<Session>(std::move(socket), *this);
        sessions.push_back(session);
        session->start();
        // One accept is pending at a time; without this call no further client would be taken.
        accept();
    });
}

// At the limit, the oldest connection that is not being answered goes.
void Server::Impl::make_room() {
    // Finished sessions leave the list only here, so they must go before the count. With a limit
    // of 256 and 256 alive, one is closed and the newcomer is the 256th again.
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

// Defined here because unique_ptr needs the complete Impl to delete it.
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
        // Asked from the socket, since port 0 lets the system choose.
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

// A stop before run() holds too: a stopped context makes io.run() return at once.
void Server::stop() { impl_->io.stop(); }

}  // namespace rig::serve::http
