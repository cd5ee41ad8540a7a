// The system calls on the way of a request (the send of a frame, the event
// thread's wait and its receive), made directly.
//
// Not the C library's wrappers of them: those are cancellation points and
// switch the thread's cancellation state on and off around every call (an
// event thread is never cancelled, and a host thread cancelled inside a
// send would leave the driver's port lock held anyway). Not its generic
// syscall() either, where one is written here: that one is a call of its
// own, and answers a failure through errno, a thread-local variable reached
// through another call. Here a call is the instruction itself, and its
// answer is the kernel's: the result, or the negated error number.
#ifndef TALVEN_RUNTIME_SYSTEM_CALL_H
#define TALVEN_RUNTIME_SYSTEM_CALL_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace talven::runtime {

// Every argument as wide as the kernel's registers; the result, or -errno.
inline long systemCall(long number, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) {
#if defined(__x86_64__) && defined(__linux__)
    register long r10 asm("r10") = a4;
    register long r8 asm("r8") = a5;
    register long r9 asm("r9") = a6;
    long result;
    // The kernel's calling convention: it clobbers rcx and r11, and the
    // memory the arguments point to.
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
#else
    long result = ::syscall(number, a1, a2, a3, a4, a5, a6);
    return result < 0 ? -static_cast<long>(errno) : result;
#endif
}

// A failure that only says "try again later" on a non-blocking descriptor.
inline bool wouldBlock(long result) { return result == -EAGAIN || result == -EWOULDBLOCK; }

}  // namespace talven::runtime

#endif
