// A TCP/IP board: tcp:HOST:PORT. PortInitChannel starts the connection; a
// connection lost later is made again in the background, with back-off, so
// that the next request goes out on the new one.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_groups.h"
#include "runtime/port_channel.h"
#include "runtime/settings.h"
#include "runtime/talven_runtime.h"

namespace talven::runtime {
namespace {

using asio::ip::tcp;

class TcpChannel final : public PortChannel {
public:
    TcpChannel(const PortName &name, const char *text, EventGroup &group)
        : PortChannel(group, text, "TCPIP", Transport::SOCKET), host_(name.host), port_(name.tcpPort),
          socket_(group.context()), connectTimer_(group.context()) {}

    int16_t open() override { return 0; }

    int16_t initChannel() override {
        connectionWanted_.fetch_add(1);
        // The event comes from the event thread, after this call returns:
        // the driver puts its request on the active queue only afterwards.
        group_.post([self = self()] { self->onInitChannel(); });
        return 0;
    }

protected:
    void closeTransport() override {
        asio::error_code ignored;
        connectTimer_.cancel();
        socket_.close(ignored);
        ++attempt_;  // whatever attempt was under way is over
    }

    void reestablish() override { connect(); }

    int16_t lostCode() const override { return RT_ERROR_CONNECTION_LOST; }

private:
    std::shared_ptr<TcpChannel> self() { return std::static_pointer_cast<TcpChannel>(shared_from_this()); }

    void onInitChannel() {
        Link link = link_.load();
        if (link == Link::CLOSED) return;
        channelStarted_ = true;
        if (link == Link::UP) {
            if (connectionWanted_.exchange(0) > 0) raise(PORT_EVENT_CONNECTED);
            return;
        }
        if (link == Link::CONNECTING) return;  // the attempt under way announces itself
        cancelReestablish();                   // the host asks now: no back-off
        connect();
    }

    void connect() {
        Link expected = link_.load();
        if (expected != Link::IDLE && expected != Link::DOWN) return;
        if (!link_.compare_exchange_strong(expected, Link::CONNECTING)) return;
        uint64_t attempt = ++attempt_;
        auto self = this->self();

        int32_t limit = std::max<int32_t>(1, settings().connectTimeoutMs.load());
        connectTimer_.expires_after(std::chrono::milliseconds(limit));
        connectTimer_.async_wait([self, attempt](const asio::error_code &error) {
            if (!error) self->group_.post([self, attempt] { self->failAttempt(attempt, asio::error::timed_out); });
        });

        asio::error_code notAnAddress;
        asio::ip::address address = asio::ip::make_address(host_, notAnAddress);
        if (!notAnAddress) {
            connectTo({tcp::endpoint(address, port_)}, 0, attempt);
            return;
        }
        // A lookup still running from an earlier attempt serves this one.
        if (!lookupRunning_) startLookup();
    }

    // A name is looked up on a thread of this port's own: a lookup cannot
    // be cancelled, and one waiting for a name server that never answers
    // must hold up no other port. The thread keeps the event group, not the
    // port, and hands its result over only while the port still exists.
    void startLookup() {
        lookupRunning_ = true;
        std::weak_ptr<TcpChannel> port = self();
        std::shared_ptr<EventGroup> group = group_.shared_from_this();
        auto deliver = [port, group](const asio::error_code &error, const tcp::resolver::results_type &results) {
            group->post([port, error, results] {
                if (auto self = port.lock()) self->onLookedUp(error, results);
            });
        };
        try {
            std::thread([deliver, host = host_, service = std::to_string(port_)] {
                asio::error_code error;
                tcp::resolver::results_type results;
                try {
                    asio::io_context own;
                    tcp::resolver resolver(own);
                    results = resolver.resolve(host, service, tcp::resolver::numeric_service, error);
                } catch (...) {
                    error = asio::error::no_memory;
                }
                deliver(error, results);
            }).detach();
        } catch (...) {  // no thread to be had: this attempt fails, the next tries again
            deliver(asio::error::no_memory, {});
        }
    }

    void onLookedUp(const asio::error_code &error, const tcp::resolver::results_type &results) {
        lookupRunning_ = false;
        if (link_.load() != Link::CONNECTING) return;  // the attempt that asked is over
        uint64_t attempt = attempt_;
        if (error) {
            failAttempt(attempt, error);
            return;
        }
        std::vector<tcp::endpoint> endpoints;
        for (const auto &entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) {
            failAttempt(attempt, asio::error::not_found);
            return;
        }
        connectTo(std::move(endpoints), 0, attempt);
    }

    // Event thread: connects to endpoints[index], and on failure to the next
    // one, all within the attempt's one time limit. The completion comes on
    // the context's thread and is handed back here, so that the socket is
    // only ever used on this thread.
    void connectTo(std::vector<tcp::endpoint> endpoints, std::size_t index, uint64_t attempt) {
        asio::error_code ignored;
        socket_.close(ignored);  // the endpoint before, if any
        tcp::endpoint endpoint = endpoints[index];
        socket_.async_connect(endpoint, [self = self(), endpoints = std::move(endpoints), index,
                                         attempt](const asio::error_code &error) mutable {
            self->group_.post([self, endpoints = std::move(endpoints), index, attempt, error]() mutable {
                if (error && error != asio::error::operation_aborted && index + 1 < endpoints.size() &&
                    self->stillConnecting(attempt)) {
                    self->connectTo(std::move(endpoints), index + 1, attempt);
                    return;
                }
                self->onConnected(attempt, error);
            });
        });
    }

    bool stillConnecting(uint64_t attempt) const { return attempt == attempt_ && link_.load() == Link::CONNECTING; }

    void onConnected(uint64_t attempt, const asio::error_code &error) {
        if (!stillConnecting(attempt)) return;
        if (error) {
            failAttempt(attempt, error);
            return;
        }
        connectTimer_.cancel();
        asio::error_code ignored;
        // Frames are small and each waits for its answer: never hold one back.
        socket_.set_option(tcp::no_delay(true), ignored);
        socket_.set_option(asio::socket_base::keep_alive(true), ignored);
        // The connection is the port's from here on; the socket object
        // only makes the next connection.
        asio::error_code released;
        int descriptor = socket_.release(released);
        channelUp(released ? -1 : descriptor);
    }

    void failAttempt(uint64_t attempt, const asio::error_code &error) {
        if (!stillConnecting(attempt)) return;
        connectTimer_.cancel();
        asio::error_code ignored;
        socket_.close(ignored);  // an operation still under way ends aborted
        Link expected = Link::CONNECTING;
        if (!link_.compare_exchange_strong(expected, Link::DOWN)) return;
        int16_t reason = reasonOf(error);
        std::string detail;
        if (error == asio::error::timed_out)
            detail = "no connection within " + std::to_string(settings().connectTimeoutMs.load()) + " ms";
        else
            detail = describe(reason) + " (" + codeText(reason) + error.message() + ")";
        attemptFailed(reason, detail);
        scheduleReestablish();
    }

    static int16_t reasonOf(const asio::error_code &error) {
        if (error == asio::error::connection_refused) return RT_ERROR_CONNECTION_REFUSED;
        if (error == asio::error::network_unreachable || error == asio::error::host_unreachable)
            return RT_ERROR_UNREACHABLE;
        if (error.category() == asio::error::get_netdb_category() ||
            error.category() == asio::error::get_addrinfo_category() || error == asio::error::not_found)
            return RT_ERROR_HOST_NOT_FOUND;
        return 0;
    }

    static std::string codeText(int16_t reason) {
        if (reason == 0) return "";
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x: ", static_cast<unsigned>(reason));
        return text;
    }

    static std::string describe(int16_t reason) {
        switch (reason) {
        case RT_ERROR_CONNECTION_REFUSED: return "connection refused";
        case RT_ERROR_HOST_NOT_FOUND: return "host not found";
        case RT_ERROR_UNREACHABLE: return "host unreachable";
        default: return "connection failed";
        }
    }

    const std::string host_;
    const uint16_t port_;
    tcp::socket socket_;  // while connecting
    asio::steady_timer connectTimer_;
    uint64_t attempt_ = 0;        // event thread
    bool lookupRunning_ = false;  // event thread
};

}  // namespace

std::shared_ptr<PortChannel> makeTcpChannel(const PortName &name, const char *text, EventGroup &group) {
    return std::make_shared<TcpChannel>(name, text, group);
}

}  // namespace talven::runtime
