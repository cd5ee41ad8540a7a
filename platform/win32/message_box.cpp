#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/win32/message_route.h"

namespace talven {

namespace {
std::atomic<MessageBoxHook> messageBoxHook{nullptr};
std::atomic<bool> messagesToStandardError{false};

// The same line the POSIX build prints: the caption Windows would show
// ("Error" when none is given), then the text without its line ends.
void writeToStandardError(const char *text, const char *caption) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    fprintf(stderr, "%s: %.*s\n", caption != nullptr ? caption : "Error", static_cast<int>(length), text);
    fflush(stderr);
}
}  // namespace

void readMessageRoute() {
    char value[16];
    const DWORD length = GetEnvironmentVariableA(TALVEN_MESSAGE_ROUTE_VARIABLE, value, sizeof value);
    messagesToStandardError.store(length > 0 && length < sizeof value && lstrcmpiA(value, "stderr") == 0);
}

void setMessageBoxHook(MessageBoxHook hook) { messageBoxHook.store(hook); }

// A null caption is passed on: MessageBoxA then shows the system's
// default caption, "Error".
void showMessageBox(const char *text, const char *caption) {
    if (MessageBoxHook hook = messageBoxHook.load()) {
        hook(text, caption);
        return;
    }
    if (messagesToStandardError.load()) {
        writeToStandardError(text, caption);
        return;
    }
    MessageBoxA(nullptr, text, caption, MB_OK);
}

}  // namespace talven
