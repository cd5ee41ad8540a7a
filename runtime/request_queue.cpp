// The queue record holds no lock of its own (all-zero bytes must be an empty
// queue, and it is only 18 bytes), so each queue is guarded by one of a
// fixed set of locks chosen by its address. The driver calls the queue
// operations with its port lock held, so these locks are as good as never
// contended: each is a flag taken with one atomic exchange, which costs a
// fraction of a mutex, and a thread that finds it taken spins briefly and
// then yields. A request records which one in
// its reserved bytes, so that QueueNext, which names no queue, takes the
// same lock. Nothing here allocates.
//
// Reserved bytes of a queued request: 0-7 the next request (a pointer, 4
// bytes with 4-byte pointers), 8-11 the lock number plus one (0: in no queue).
#include "runtime/request_queue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

namespace talven::runtime {
namespace {

static_assert(sizeof(void *) + sizeof(uint32_t) <= sizeof(DriverRequest{}.reserved0),
              "the links must fit the request's reserved bytes");

constexpr std::size_t LOCK_COUNT = 64;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class alignas(64) QueueLock {
public:
    bool tryLock() { return !held_.exchange(true, std::memory_order_acquire); }
    [[gnu::noinline, gnu::cold]] void waitAndLock() {
        unsigned spins = 0;
        do {
            do {
                if (++spins % 64 == 0)
                    std::this_thread::yield();  // its holder may be preempted
                else
                    relax();
            } while (held_.load(std::memory_order_relaxed));
        } while (!tryLock());
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

class Unlocking {
public:
    explicit Unlocking(QueueLock &lock) : lock_(lock) {}
    ~Unlocking() { lock_.unlock(); }
    Unlocking(const Unlocking &) = delete;
    Unlocking &operator=(const Unlocking &) = delete;

private:
    QueueLock &lock_;
};

// `Locked(arguments...)` with the lock held. A lock found taken is waited
// for in a function of its own, which the operation reaches by a jump: the
// way that finds the lock free (all but always) needs no stack frame.
template <auto Locked, typename... Arguments>
[[gnu::noinline, gnu::cold]] auto waitThenRun(QueueLock &lock, Arguments... arguments) {
    lock.waitAndLock();
    Unlocking unlocking(lock);
    return Locked(arguments...);
}

template <auto Locked, typename... Arguments> inline auto underLock(QueueLock &lock, Arguments... arguments) {
    if (!lock.tryLock()) return waitThenRun<Locked>(lock, arguments...);
    Unlocking unlocking(lock);
    return Locked(arguments...);
}

QueueLock queueLocks[LOCK_COUNT];

constexpr unsigned LOCK_BITS = 6;
static_assert(LOCK_COUNT == std::size_t{1} << LOCK_BITS, "a lock number is the hash's top bits");

uint32_t lockNumberOf(const RequestQueue *queue) {
    auto address = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(queue));
    // Queues sit inside port records a few hundred bytes apart; the top bits
    // of a multiplicative hash (one multiplication) spread neighbouring
    // records over different locks.
    return static_cast<uint32_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - LOCK_BITS));
}

// The records are byte-packed and live wherever the host put them, so every
// field is moved with memcpy rather than through a possibly misaligned pointer.
DriverRequest *nextOf(const DriverRequest *request) {
    DriverRequest *next;
    std::memcpy(&next, request->reserved0, sizeof next);
    return next;
}

void setNext(DriverRequest *request, DriverRequest *next) { std::memcpy(request->reserved0, &next, sizeof next); }

uint32_t lockTagOf(const DriverRequest *request) {
    uint32_t tag;
    std::memcpy(&tag, request->reserved0 + sizeof(void *), sizeof tag);
    return tag;
}

void setLockTag(DriverRequest *request, uint32_t tag) {
    std::memcpy(request->reserved0 + sizeof(void *), &tag, sizeof tag);
}

DriverRequest *firstOf(const RequestQueue *queue) {
    void *first;
    std::memcpy(&first, reinterpret_cast<const unsigned char *>(queue) + offsetof(RequestQueue, first), sizeof first);
    return static_cast<DriverRequest *>(first);
}

DriverRequest *lastOf(const RequestQueue *queue) {
    void *last;
    std::memcpy(&last, reinterpret_cast<const unsigned char *>(queue) + offsetof(RequestQueue, last), sizeof last);
    return static_cast<DriverRequest *>(last);
}

int16_t countOf(const RequestQueue *queue) {
    int16_t count;
    std::memcpy(&count, reinterpret_cast<const unsigned char *>(queue) + offsetof(RequestQueue, count), sizeof count);
    return count;
}

void setFirst(RequestQueue *queue, DriverRequest *request) {
    void *value = request;
    std::memcpy(reinterpret_cast<unsigned char *>(queue) + offsetof(RequestQueue, first), &value, sizeof value);
}

void setLast(RequestQueue *queue, DriverRequest *request) {
    void *value = request;
    std::memcpy(reinterpret_cast<unsigned char *>(queue) + offsetof(RequestQueue, last), &value, sizeof value);
}

void setCount(RequestQueue *queue, int16_t count) {
    std::memcpy(reinterpret_cast<unsigned char *>(queue) + offsetof(RequestQueue, count), &count, sizeof count);
}

void unlinked(DriverRequest *request) {
    setNext(request, nullptr);
    setLockTag(request, 0);
}

void appendLocked(RequestQueue *queue, DriverRequest *request, uint32_t lock) {
    setNext(request, nullptr);
    setLockTag(request, lock + 1);
    if (DriverRequest *last = lastOf(queue))
        setNext(last, request);
    else
        setFirst(queue, request);
    setLast(queue, request);
    setCount(queue, static_cast<int16_t>(countOf(queue) + 1));
}

DriverRequest *takeFirstLocked(RequestQueue *queue) {
    DriverRequest *first = firstOf(queue);
    if (!first) return nullptr;
    DriverRequest *next = nextOf(first);
    setFirst(queue, next);
    if (!next) setLast(queue, nullptr);
    setCount(queue, static_cast<int16_t>(countOf(queue) - 1));
    unlinked(first);
    return first;
}

int16_t removeLocked(RequestQueue *queue, DriverRequest *request) {
    DriverRequest *previous = nullptr;
    for (DriverRequest *current = firstOf(queue); current; current = nextOf(current)) {
        if (current != request) {
            previous = current;
            continue;
        }
        DriverRequest *next = nextOf(current);
        if (previous)
            setNext(previous, next);
        else
            setFirst(queue, next);
        if (lastOf(queue) == current) setLast(queue, previous);
        setCount(queue, static_cast<int16_t>(countOf(queue) - 1));
        unlinked(current);
        return 1;
    }
    return 0;
}

}  // namespace

void queueAppend(RequestQueue *queue, DriverRequest *request) {
    if (!queue || !request) return;
    uint32_t lock = lockNumberOf(queue);
    underLock<appendLocked>(queueLocks[lock], queue, request, lock);
}

DriverRequest *queueTakeFirst(RequestQueue *queue) {
    if (!queue) return nullptr;
    return underLock<takeFirstLocked>(queueLocks[lockNumberOf(queue)], queue);
}

int16_t queueRemove(RequestQueue *queue, DriverRequest *request) {
    if (!queue || !request) return 0;
    return underLock<removeLocked>(queueLocks[lockNumberOf(queue)], queue, request);
}

int16_t queueCount(RequestQueue *queue) {
    if (!queue) return 0;
    return underLock<countOf>(queueLocks[lockNumberOf(queue)], static_cast<const RequestQueue *>(queue));
}

DriverRequest *queueFirst(RequestQueue *queue) {
    if (!queue) return nullptr;
    return underLock<firstOf>(queueLocks[lockNumberOf(queue)], static_cast<const RequestQueue *>(queue));
}

DriverRequest *queueNext(DriverRequest *request) {
    if (!request) return nullptr;
    uint32_t tag = lockTagOf(request);
    if (tag == 0 || tag > LOCK_COUNT) return nullptr;  // in no queue
    return underLock<nextOf>(queueLocks[tag - 1], static_cast<const DriverRequest *>(request));
}

}  // namespace talven::runtime
