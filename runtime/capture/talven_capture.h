/* Capture files written by the host runtime: every frame written to a line
   and every chunk read from one, on every port of the process, TCP and
   serial alike, as a pcapng file that Wireshark opens with the dissector in
   dissector/talven.lua (no setting needed: the records use the user link
   type 147 with the header described in the README).

   Bounded: when the file would pass `fileLimitBytes` it is closed, kept as
   NAME.1.pcapng (older ones move to .2, .3, ...; at most `keptFiles` are
   kept) and a new NAME.pcapng begins. */
#ifndef TALVEN_RUNTIME_CAPTURE_TALVEN_CAPTURE_H
#define TALVEN_RUNTIME_CAPTURE_TALVEN_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TALVEN_CAPTURE_DEFAULT_FILE_LIMIT (16u * 1024u * 1024u)
#define TALVEN_CAPTURE_DEFAULT_KEPT_FILES 4

/* Starts capturing into `path` (created or truncated), replacing any capture
   under way. `fileLimitBytes` 0 gives the default, and limits below 4096 are
   raised to 4096; `keptFiles` below 0 gives the default. Returns 0, or the
   errno of the failed open (no capture is then under way). Any thread. */
__attribute__((visibility("default"))) int talvenRuntimeStartCapture(const char *path, uint64_t fileLimitBytes,
                                                                     int32_t keptFiles);

/* Ends the capture under way, if any, writing out what it holds. */
__attribute__((visibility("default"))) void talvenRuntimeStopCapture(void);

#ifdef __cplusplus
}
#endif

#endif
