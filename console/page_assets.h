// The console's page, embedded into the binary at build time from
// console/page/ (see embed_page.cmake): served as it is, nothing fetched
// from elsewhere.
#ifndef TALVEN_CONSOLE_PAGE_ASSETS_H
#define TALVEN_CONSOLE_PAGE_ASSETS_H

#include <cstddef>
#include <string>

namespace talven::console {

struct PageAsset {
    const char *path;  // "/", "/console.js", ...
    const char *contentType;
    const unsigned char *data;
    std::size_t size;
};

// Null for any path that is not one of the page's files.
const PageAsset *findPageAsset(const std::string &path);

}  // namespace talven::console

#endif
