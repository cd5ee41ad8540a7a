/*
 * Reads the same two words through a raw descriptor, libmodbus or the driver, and supplies the
 * threading around those reads. RawClient and ModbusClient open one blocking connection each.
 * TalvenStack opens ports in groups and lends out a Chain per port, which resubmits its own
 * request until its count runs out and then counts down a Latch the caller waits on. Crew instead
 * parks threads between rounds and releases them together, for clients that block. Ports must
 * exist, through ensurePorts, before a chain or target is asked for.
 */
#include "loopback/clients.h"

#include <unistd.h>

namespace talven::bench {

// ---------------------------------------------------------------- RawClient

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (socket_ >= 0) ::close(socket_);
    // Marks the client unconnected, so a second close, as when connect is followed by the
    // destructor, does nothing.
    socket_ = -1;
}

bool RawClient::connect(uint16_t port, const FramePair &frames) {
    close();
    // Only the pointer is kept: the frames must outlive the client's exchanges.
    frames_ = &frames;
    terminal_ = false;
    socket_ = connectLoopback(port);
    return socket_ >= 0;
}

bool RawClient::openTerminal(const std::string &path, const FramePair &frames) {
    close();
    frames_ = &frames;
    terminal_ = true;
    socket_ = openRawTerminal(path.c_str());
    return socket_ >= 0;
}

// ---------------------------------------------------------------- ModbusClient

ModbusClient::~ModbusClient() {
    if (!context_) return;
    modbus_close(context_);
    modbus_free(context_);
}

bool ModbusClient::connect(uint16_t port) {
    context_ = modbus_new_tcp("127.0.0.1", port);
    if (!context_) return false;
    if (modbus_connect(context_) != 0) {
        modbus_free(context_);
        // Keeps the destructor from freeing the context a second time.
        context_ = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- Latch

void Latch::reset(int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    left_ = count;
}

void Latch::countDown() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--left_ == 0) zero_.notify_all();
}

bool Latch::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is tested before sleeping, so a count that reached zero earlier returns true
    // at once; false means the limit passed.
    return zero_.wait_for(hold, limit, [this] { return left_ <= 0; });
}

// ---------------------------------------------------------------- Chain

Chain::Chain(hostkit::Port &port, const hostkit::Target &target)
    : port_(port), target_(target), request_(&Chain::onEnd, this) {}

void Chain::start(uint64_t requests, Latch &done) {
    left_ = requests;
    // Set, like the count and the send time, before the submit, because the completion may run on
    // another thread and reads them.
    done_ = &done;
    if (requests == 0) return finish();
    sentAt_ = Clock::now();
    if (!port_.submitRead(request_, target_)) {
        // A refused submit gets no completion here, so the latch is counted down now. failures_ is
        // never reset; callers compare it before and after a batch.
        ++failures_;
        finish();
    }
}

void Chain::finish() { done_->countDown(); }

void Chain::onEnd(hostkit::Request &request, void *context) {
    Chain &chain = *static_cast<Chain *>(context);
    if (chain.timing_) {
        const Clock::time_point now = Clock::now();
        chain.samples_.add(nanosecondsBetween(chain.sentAt_, now));
        // One clock reading ends this sample and begins the next, leaving no gap between them.
        chain.sentAt_ = now;
    }
    if (!request.result().ok()) ++chain.failures_;
    // With start(100), start submits the first read and this callback the other 99. Nothing
    // touches the chain after finish, since the waiter may already be starting it again.
    if (--chain.left_ == 0) return chain.finish();
    // From inside the completion: the driver sends it before this data
    // event returns.
    if (!chain.port_.submitRead(chain.request_, chain.target_)) {
        ++chain.failures_;
        chain.finish();
    }
}

// ---------------------------------------------------------------- TalvenStack

TalvenStack &TalvenStack::instance() {
    static TalvenStack stack;
    return stack;
}

bool TalvenStack::ensurePorts(Peer peer, const std::vector<std::string> &portNames, std::size_t count, bool ascii,
                              std::string *why) {
    if (!host_) {
        host_ = hostkit::Host::open({}, why);
        if (!host_) return false;
    }
    std::vector<OpenPort> &ports = group(peer, ascii);
    for (std::vector<OpenPort> &other : ports_)
        if (&other != &ports) other.clear();  // closes them: nothing is in flight between runs
    while (ports.size() < count) {
        // Names are reused in turn: with two names, ports 0 and 2 open the first and port 1 the
        // second. The list must not be empty.
        const std::string &name = portNames[ports.size() % portNames.size()];
        hostkit::Result result;
        OpenPort open;
        open.port = host_->openPort(name, 1, &result);
        if (!open.port) {
            *why = "opening " + name + ": " + result.describe();
            return false;
        }
        result = open.port->initChannel();
        if (result.ok()) result = open.port->openUnit(ascii ? "-C1 -F1" : "-C1 -F0", &open.unit);
        if (!result.ok()) {
            *why = "starting " + name + ": " + result.describe();
            return false;
        }
        // The vector may move its entries as it grows, but port and chain live on the heap, so
        // pointers to them stay valid until the group is cleared.
        ports.push_back(std::move(open));
    }
    return true;
}

void TalvenStack::close() {
    for (std::vector<OpenPort> &each : ports_) each.clear();
    // The host goes last, after the ports it opened.
    host_.reset();
}

Chain &TalvenStack::chain(Peer peer, bool ascii, std::size_t index) {
    OpenPort &open = group(peer, ascii)[index];
    if (!open.chain) open.chain = std::make_unique<Chain>(*open.port, target(peer, ascii, index));
    return *open.chain;
}

hostkit::Target TalvenStack::target(Peer peer, bool ascii, std::size_t index) const {
    hostkit::Target target;
    target.unit = group(peer, ascii)[index].unit;
    target.device = 32;  // "D"
    target.address = READ_ADDRESS;
    target.count = 2;
    target.access = hostkit::Access::WORDS;
    target.elementBits = 16;
    return target;
}

// ---------------------------------------------------------------- Crew

Crew::Crew(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i); });
}

Crew::~Crew() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ending_ = true;
    }
    started_.notify_all();
    for (std::thread &thread : threads_) thread.join();
}

void Crew::round(Task task, void *context) {
    std::unique_lock<std::mutex> hold(mutex_);
    task_ = task;
    context_ = context;
    busy_ = threads_.size();
    // A new number is what tells a worker there is work: one that was not yet waiting still sees
    // the change and misses no round.
    ++generation_;
    started_.notify_all();
    finished_.wait(hold, [this] { return busy_ == 0; });
}

void Crew::work(std::size_t worker) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        started_.wait(hold, [&] { return ending_ || generation_ != seen; });
        if (ending_) return;
        seen = generation_;
        Task task = task_;
        void *context = context_;
        // Released while the task runs, so that workers overlap instead of taking turns.
        hold.unlock();
        task(worker, context);
        hold.lock();
        if (--busy_ == 0) finished_.notify_one();
    }
}

}  // namespace talven::bench
