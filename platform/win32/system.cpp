/*
 * Gives up the processor inside polling loops.
 */
#include <windows.h>

#include "platform/platform.h"

namespace talven {

// Returns at once if no thread is ready, so callers recheck.
void yieldProcessor() { SwitchToThread(); }

}  // namespace talven
