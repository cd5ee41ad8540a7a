// talven_host: the host kit's Host, loaded so that it works whoever loads
// this library (a C program that links it, or a language runtime that
// opens it with dlopen and local symbols).
#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "capi/guard.h"
#include "capi/handles.h"
#include "capi/status.h"
#include "runtime/talven_runtime.h"

namespace {

std::string folderOf(const void *address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return "";
    // The file itself, not a link to it (a package may link to it).
    char *real = ::realpath(info.dli_fname, nullptr);
    std::string path = real ? real : info.dli_fname;
    std::free(real);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The driver finds the runtime in the process's global scope. A program
// that opened this library with local symbols (Python's ctypes does) has
// the runtime loaded but not global: make it so. (A lookup from here would
// not tell: it searches this library's own dependencies too.)
void makeRuntimeGlobal() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&talvenRuntimeSetParameterFile), &info) || !info.dli_fname) return;
    // Left open on purpose: the runtime stays loaded with the process.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
}

bool fileExists(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// libtalven.so next to this library (installed, both are in the library
// directory), or the build tree's when this library is the build tree's.
// They come before the host kit's search, which looks next to the
// executable: a language runtime's interpreter, here.
std::string driverBesideThisLibrary() {
    const char *chosen = std::getenv("TALVEN_DRIVER");
    if (chosen && *chosen) return "";
    const std::string folder = folderOf(reinterpret_cast<const void *>(&talven_host_create));
    if (fileExists(folder + "/libtalven.so")) return folder + "/libtalven.so";
    const std::string buildTree = TALVEN_BUILD_TREE;
    if (folder.compare(0, buildTree.size(), buildTree) == 0 && fileExists(TALVEN_BUILD_DRIVER))
        return TALVEN_BUILD_DRIVER;
    return "";
}

}  // namespace

extern "C" int talven_host_create(const char *parameter_file, const char *driver_path, talven_host **host) {
    return talven::capi::guarded(nullptr, [&]() -> int {
        if (!host) return TALVEN_E_ARGUMENT;
        *host = nullptr;
        makeRuntimeGlobal();
        talven::hostkit::HostOptions options;
        if (parameter_file) options.parameterFile = parameter_file;
        options.driverPath = driver_path ? driver_path : driverBesideThisLibrary();
        auto *made = new (std::nothrow) talven_host();
        if (!made) return TALVEN_E_NO_MEMORY;
        std::string why;
        made->kit = talven::hostkit::Host::open(options, &why);
        if (!made->kit) {
            delete made;
            return why.find("already open") != std::string::npos ? TALVEN_E_HOST_OPEN : TALVEN_E_NO_DRIVER;
        }
        made->areas = talven::hostkit::AreaTable::fromDriver(*made->kit);
        *host = made;
        return TALVEN_OK;
    });
}

extern "C" int talven_host_set_response_timeout(talven_host *host, int timeout_ms) {
    if (!host || timeout_ms < 1 || timeout_ms > 32767) return TALVEN_E_ARGUMENT;
    return host->kit->setResponseTimeout(timeout_ms) ? TALVEN_OK : TALVEN_E_PENDING;
}

extern "C" void talven_host_destroy(talven_host *host) {
    talven::capi::guardedClose([&] {
        if (!host) return;
        std::vector<talven_line *> lines;
        {
            std::lock_guard<std::mutex> hold(host->mutex);
            lines = host->lines;
        }
        for (talven_line *line : lines) talven_line_close(line);
        host->kit.reset();
        delete host;
    });
}
