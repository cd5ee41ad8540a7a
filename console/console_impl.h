// The console's inside, shared by its parts: the facade (console.cpp), the
// HTTP routes (http_routes.cpp) and the live updates (live_updates.cpp).
#ifndef TALVEN_CONSOLE_CONSOLE_IMPL_H
#define TALVEN_CONSOLE_CONSOLE_IMPL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
// The resolver's header, which httplib pulls in, names a DNS answer code
// REFUSED; the host kit has a result of that name.
#ifdef REFUSED
#undef REFUSED
#endif

#include "console/console.h"
#include "console/console_state.h"
#include "console/event_stream.h"
#include "console/frame_log.h"
#include "console/metrics.h"

namespace talven::console {

struct Console::Impl {
    Impl(const Settings &s, LogSink l) : settings(s), log(std::move(l)), events(s.maxClients) {}

    Settings settings;
    LogSink log;
    ConsoleState state;
    Metrics metrics;
    EventStream events;
    std::vector<std::unique_ptr<FrameLog>> frames;
    std::vector<TraceProc> traceProcs;
    WriteHandler writeHandler;
    std::function<void()> sampler;
    std::mutex samplerMutex;
    std::mutex lineStateMutex;
    std::vector<std::string> lineStates;  // as last reported, for reconnects

    httplib::Server server;
    std::thread serving;
    std::thread publishing;
    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool stopping = false;
    bool started = false;
    int boundPort = 0;

    void routes();
    httplib::Server::HandlerResponse guard(const httplib::Request &req, httplib::Response &res);
    void serveEvents(const httplib::Request &req, httplib::Response &res);
    void serveFrames(const httplib::Request &req, httplib::Response &res);
    void serveWrite(const httplib::Request &req, httplib::Response &res);
    void publish();
    void sample();
    void noteLineState(int line, const std::string &state);
    void publishOnce(std::chrono::steady_clock::time_point *lastPush);
};

// A frame as the API and the live updates give it: bytes in hex and the
// decoded fields.
nlohmann::json frameJson(const FrameRecord &record);

}  // namespace talven::console

#endif
