// Where the library's message boxes go. A process without a desktop (a
// service, a test run under a headless Windows layer) cannot dismiss a
// modal box, so the host may send them to standard error instead.
#ifndef TALVEN_PLATFORM_WIN32_MESSAGE_ROUTE_H
#define TALVEN_PLATFORM_WIN32_MESSAGE_ROUTE_H

namespace talven {

// The environment variable read at load; the value "stderr" sends every
// message box to standard error as one line "caption: text".
#define TALVEN_MESSAGE_ROUTE_VARIABLE "TALVEN_MESSAGE_BOXES"

// Reads the variable; called once, when the library is loaded, before
// anything can show a box.
void readMessageRoute();

}  // namespace talven

#endif
