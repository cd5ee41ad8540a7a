// A TCP/IP board: tcp:HOST:PORT. PortInitChannel starts the connection; a
// connection lost later is made again in the background, with back-off, so
// that the next request goes out on the new one.
#include <sys/socket.h>

#include <chrono>
#include <string>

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
        : PortChannel(group, text, "TCPIP"),
          host_(name.host),
          port_(name.tcpPort),
          socket_(group.context()),
          resolver_(group.context()),
          connectTimer_(group.context()) {}

    int16_t open() override { return 0; }

    int16_t initChannel() override {
        connectionWanted_.fetch_add(1);
        // The event comes from the event thread, after this call returns:
        // the driver puts its request on the active queue only afterwards.
        asio::post(context(), [self = self()] { self->onInitChannel(); });
        return 0;
    }

protected:
    void readSome(uint8_t *area, std::size_t bytes) override {
        socket_.async_read_some(asio::buffer(area, bytes),
                                [self = self(), generation = generation()](const asio::error_code &error,
                                                                          std::size_t count) {
                                    self->onRead(generation, error, count);
                                });
    }

    void closeTransport() override {
        asio::error_code ignored;
        connectTimer_.cancel();
        resolver_.cancel();
        socket_.close(ignored);
        ++attempt_;  // whatever attempt was under way is over
    }

    void reestablish() override { connect(); }

    int16_t lostCode() const override { return RT_ERROR_CONNECTION_LOST; }

    long sendBytes(int descriptor, const uint8_t *bytes, std::size_t count) override {
        return ::send(descriptor, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void discardKernelInput(int) override {
        // Bytes still in the socket are read by the event thread within
        // microseconds and then dropped by the next write; emptying the
        // socket here would cost a system call on every request.
    }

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
            if (error || attempt != self->attempt_) return;
            asio::error_code ignored;
            self->resolver_.cancel();
            self->socket_.close(ignored);  // completes the attempt with operation_aborted
        });

        asio::error_code notAnAddress;
        asio::ip::address address = asio::ip::make_address(host_, notAnAddress);
        if (!notAnAddress) {
            socket_.async_connect(tcp::endpoint(address, port_), [self, attempt](const asio::error_code &error) {
                self->onConnected(attempt, error);
            });
            return;
        }
        resolver_.async_resolve(
            host_, std::to_string(port_), tcp::resolver::numeric_service,
            [self, attempt](const asio::error_code &error, const tcp::resolver::results_type &results) {
                if (error || attempt != self->attempt_) {
                    self->onConnected(attempt, error ? error : asio::error::operation_aborted);
                    return;
                }
                asio::async_connect(self->socket_, results,
                                    [self, attempt](const asio::error_code &connectError, const tcp::endpoint &) {
                                        self->onConnected(attempt, connectError);
                                    });
            });
    }

    void onConnected(uint64_t attempt, const asio::error_code &error) {
        if (attempt != attempt_ || link_.load() != Link::CONNECTING) return;
        connectTimer_.cancel();
        asio::error_code ignored;
        if (error) {
            socket_.close(ignored);
            Link expected = Link::CONNECTING;
            if (link_.compare_exchange_strong(expected, Link::DOWN)) scheduleReestablish();
            return;
        }
        // Frames are small and each waits for its answer: never hold one back.
        socket_.set_option(tcp::no_delay(true), ignored);
        socket_.set_option(asio::socket_base::keep_alive(true), ignored);
        channelUp(socket_.native_handle());
    }

    const std::string host_;
    const uint16_t port_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    asio::steady_timer connectTimer_;
    uint64_t attempt_ = 0;  // event thread
};

}  // namespace

std::shared_ptr<PortChannel> makeTcpChannel(const PortName &name, const char *text, EventGroup &group) {
    return std::make_shared<TcpChannel>(name, text, group);
}

}  // namespace talven::runtime
