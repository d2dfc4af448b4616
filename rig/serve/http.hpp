// The live panel's HTTP/1.1 server on the loopback address (Boost.Beast on
// one Asio thread). Every request is read under fixed limits and a deadline,
// so that no local client can make the server hold much memory or keep the
// others waiting: the request head and the body (chunked or not) are bounded
// before they are read whole, a request must arrive whole within its deadline,
// and when the connections run out the oldest one still waiting for or
// sending a request is closed to make room.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace rig::serve::http {

struct Limits {
    size_t head_bytes = 8 * 1024;   // request line and header fields together: more is 431
    size_t header_fields = 64;      // more is 431
    size_t body_bytes = 16 * 1024;  // more is 413, chunked or not
    // From the end of the previous answer (or the connection's start) until
    // the request is read whole: an idle or slow client is then closed (408
    // when it had begun a request).
    std::chrono::milliseconds request_deadline{10'000};
    std::chrono::milliseconds write_deadline{10'000};  // for a client to take an answer
    size_t connections = 256;  // open at once; more closes the oldest waiting for or sending a request
};

// Equal but for the case of ASCII letters, as field names, media types and host names compare.
bool iequals(std::string_view a, std::string_view b);

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method, target;
    Fields fields;  // in the order sent
    std::string body;
    // The values of every field named `name` (compared in any case), in order.
    std::vector<std::string_view> values(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string type, body;
};

// Answers a request once, from any thread, at any later time.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(const Request&, Reply)>;

class Server {
public:
    // `fields`: sent with every answer.
    Server(Handler handler, Fields fields, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:port (0: a free port); returns the port.
    // Throws std::system_error with the OS's reason.
    int listen(int port);
    // Serves until stop(). Returns the reason when accepting a connection
    // failed and the server stopped on its own, else no error.
    std::error_code run();
    void stop();  // from any thread, before or during run()

    // A JSON error body {"error": reason}, as every refusal of the server has.
    static Response error(int status, std::string_view reason);

    struct Impl;  // the Asio side (http.cpp)

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rig::serve::http
