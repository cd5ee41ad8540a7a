#include <stdio.h>
#include <string.h>

#include <atomic>

#include "platform/platform.h"

namespace talven {

namespace {
std::atomic<MessageBoxHook> messageBoxHook{nullptr};
}

void setMessageBoxHook(MessageBoxHook hook) { messageBoxHook.store(hook); }

// There is no desktop to show a box on: one line on standard error,
// "caption: text", returning as if dismissed at once.
void showMessageBox(const char *text, const char *caption) {
    if (MessageBoxHook hook = messageBoxHook.load()) {
        hook(text, caption);
        return;
    }
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    fprintf(stderr, "%s: %.*s\n", caption != nullptr ? caption : "Error", static_cast<int>(length), text);
    fflush(stderr);
}

}  // namespace talven
