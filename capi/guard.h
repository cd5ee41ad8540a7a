// Nothing is thrown across the C interface. The host kit allocates
// (records, strings, vectors) and throws only when it cannot.
#ifndef TALVEN_CAPI_GUARD_H
#define TALVEN_CAPI_GUARD_H

#include "capi/status.h"

namespace talven::capi {

template <typename Body> int guarded(talven_result *out, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return report(TALVEN_E_NO_MEMORY, out);
    }
}

// For the calls that return nothing: what could not be done stays undone.
template <typename Body> void guardedClose(Body &&body) noexcept {
    try {
        body();
    } catch (...) {}
}

}  // namespace talven::capi

#endif
