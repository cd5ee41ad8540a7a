/*
 * Restricts threads to cores through the Linux affinity calls. parsePinning must run first, before
 * any pinning, because it records the cores allowed at that moment, which unpinThreads later
 * restores. pinThreads and unpinThreads list the threads from /proc when called, and do nothing
 * unless three cores were chosen.
 */
#include "common/pinning.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace talven::bench {
namespace {

// Ascending order, so "auto" takes the lowest-numbered allowed cores.
std::vector<int> coresOf(const cpu_set_t &set) {
    std::vector<int> cores;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &set)) cores.push_back(core);
    return cores;
}

cpu_set_t setOf(const std::vector<int> &cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int core : cores) CPU_SET(core, &set);
    return set;
}

// The thread ids of a process, from its task directory.
std::vector<pid_t> threadsOf(pid_t process) {
    // A snapshot: threads started afterwards are not in it. It is empty when the directory cannot
    // be opened.
    std::vector<pid_t> threads;
    const std::string path = "/proc/" + std::to_string(process) + "/task";
    DIR *tasks = ::opendir(path.c_str());
    if (!tasks) return threads;
    while (const dirent *entry = ::readdir(tasks)) {
        const long id = std::strtol(entry->d_name, nullptr, 10);
        // The entries "." and ".." parse as 0 and are dropped here.
        if (id > 0) threads.push_back(static_cast<pid_t>(id));
    }
    ::closedir(tasks);
    return threads;
}

bool pin(pid_t thread, const cpu_set_t &set, std::string *why) {
    if (::sched_setaffinity(thread, sizeof set, &set) == 0) return true;
    // A thread that ended in between needs no core.
    if (errno == ESRCH) return true;
    *why = "cannot pin thread " + std::to_string(thread) + ": " + std::strerror(errno);
    return false;
}

// An except of 0 leaves no thread out, since thread ids are positive. pin() stands before && all
// so that it still runs after an earlier failure; why then holds the last one.
bool pinAll(pid_t process, pid_t except, const cpu_set_t &set, std::string *why) {
    bool all = true;
    for (const pid_t thread : threadsOf(process))
        if (thread != except) all = pin(thread, set, why) && all;
    return all;
}

}  // namespace

bool parsePinning(const std::string &text, Pinning *pinning, std::string *why) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        *why = std::string("cannot read this process's cores: ") + std::strerror(errno);
        return false;
    }
    pinning->allowed = coresOf(allowed);
    pinning->cores.clear();
    if (text.empty() || text == "off") return true;
    if (text == "auto") {
        // A machine with fewer cores runs unpinned: two threads on one core
        // would measure the sharing, not the clients.
        if (pinning->allowed.size() < 3) return true;
        pinning->cores.assign(pinning->allowed.begin(), pinning->allowed.begin() + 3);
    } else {
        std::istringstream items(text);
        std::string item;
        while (std::getline(items, item, ',')) {
            char *end = nullptr;
            const long core = std::strtol(item.c_str(), &end, 10);
            // The order matters: the range is checked before CPU_ISSET looks the core up. "2x"
            // fails because parsing stops at the x.
            if (item.empty() || *end != '\0' || core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &allowed)) {
                *why = "pinning: " + item + " is not a core this process may run on";
                return false;
            }
            pinning->cores.push_back(static_cast<int>(core));
        }
    }
    // "0,1" ends here, as does a list of four.
    if (pinning->cores.size() != 3) {
        *why = "pinning needs three cores: the measuring thread's, its helpers', the peer's";
        return false;
    }
    return true;
}

bool pinThreads(const Pinning &pinning, std::string *why) {
    if (!pinning.on()) return true;
    // Pid 0 would do for pin(), but pinAll needs the real id to leave this thread out. The caller
    // must therefore be the measuring thread.
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    bool all = pin(self, setOf({pinning.cores[0]}), why);
    // Runs after the measuring thread is pinned and moves the rest of the process to the second
    // core.
    all = pinAll(::getpid(), self, setOf({pinning.cores[1]}), why) && all;
    if (pinning.peer > 0) all = pinAll(pinning.peer, 0, setOf({pinning.cores[2]}), why) && all;
    return all;
}

void unpinThreads(const Pinning &pinning) {
    if (!pinning.on()) return;
    const cpu_set_t set = setOf(pinning.allowed);
    std::string ignored;
    // Best effort: failures are ignored, and the measuring thread is included this time.
    pinAll(::getpid(), 0, set, &ignored);
    if (pinning.peer > 0) pinAll(pinning.peer, 0, set, &ignored);
}

}  // namespace talven::bench
