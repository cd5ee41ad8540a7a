// Compile-time checks of every host-visible offset and size, for the
// platform's pointer width: 4-byte pointers give the 32-bit host
// interface's offsets, 8-byte pointers the 64-bit layout.
#include <stddef.h>

#include "framework/driver_info.h"
#include "framework/driver_request.h"
#include "host/host_runtime.h"
#include "host/host_services.h"
#include "port/port_record.h"
#include "protocol/unit_address.h"
#include "talven/host_blocks.h"
#include "talven/host_request.h"

namespace {

constexpr bool narrow = sizeof(void *) == 4;
// Chooses the expected value for this build at compile time: pick(26, 30) is 26 with 4-byte
// pointers and 30 with 8-byte ones.
constexpr size_t pick(size_t offset32, size_t offset64) { return narrow ? offset32 : offset64; }

// pick treats every width other than 4 as 8, so any third width has to stop the build here.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "4- or 8-byte pointers");

static_assert(offsetof(DriverRequest, busy) == 12, "busy");
static_assert(offsetof(DriverRequest, command) == 13, "command");
static_assert(offsetof(DriverRequest, port) == 14, "port");
static_assert(offsetof(DriverRequest, bufferSize) == 20, "bufferSize");
// Offset 22 is a multiple of neither 4 nor 8, so the record must stay packed; natural alignment
// would move the pointer and everything behind it.
static_assert(offsetof(DriverRequest, buffer) == 22, "buffer");
// The wider buffer pointer ends at 22 + 8 = 30 instead of 22 + 4 = 26, and the fields from here to
// completion keep that shift of 4.
static_assert(offsetof(DriverRequest, unit) == pick(26, 30), "unit");
static_assert(offsetof(DriverRequest, dataType) == pick(28, 32), "dataType");
static_assert(offsetof(DriverRequest, elementBits) == pick(29, 33), "elementBits");
static_assert(offsetof(DriverRequest, device) == pick(31, 35), "device");
static_assert(offsetof(DriverRequest, address) == pick(35, 39), "address");
static_assert(offsetof(DriverRequest, count) == pick(39, 43), "count");
static_assert(offsetof(DriverRequest, hostStatus) == pick(41, 45), "hostStatus");
static_assert(offsetof(DriverRequest, auxStatus) == pick(43, 47), "auxStatus");
static_assert(offsetof(DriverRequest, error) == pick(45, 49), "error");
static_assert(offsetof(DriverRequest, hostCookie) == pick(49, 53), "hostCookie");
static_assert(offsetof(DriverRequest, completion) == pick(57, 61), "completion");
// completion adds the second difference: 57 + 4 = 61 and 61 + 8 = 69.
static_assert(sizeof(DriverRequest) == pick(61, 69), "request record");
// The runtime links queued requests through the first reserved bytes.
static_assert(sizeof(void *) <= sizeof(((DriverRequest *)nullptr)->reserved0), "queue link fits");

// One size for both widths, so a pointer member cannot be added here without breaking a check on
// one of them.
static_assert(sizeof(DriverInfo) == 128, "DriverInfo");
static_assert(offsetof(DriverInfo, preserveWriteStatus) == 16, "preserveWriteStatus");
static_assert(offsetof(DriverInfo, requestTrailer) == 18, "requestTrailer");
static_assert(offsetof(DriverInfo, sendDelay) == 20, "sendDelay");
static_assert(offsetof(DriverInfo, responseTimeout) == 22, "responseTimeout");
static_assert(offsetof(DriverInfo, pollReceive) == 24, "pollReceive");
static_assert(offsetof(DriverInfo, hostParam) == 28, "hostParam");
static_assert(offsetof(DriverInfo, description) == 32, "description");
// The description has the 64 bytes from 32 to 96, its terminator included, and the name at most
// the 32 up to 128.
static_assert(offsetof(DriverInfo, name) == 96, "name");

static_assert(offsetof(InitBlock, hostValue) == pick(4, 8), "InitBlock");
static_assert(sizeof(CardSetupBlock) == 16, "CardSetupBlock");

static_assert(offsetof(OpenPortBlock, unitCount) == 0, "unitCount");
// The record pointer follows a 2-byte count without padding, so the pointers here are unaligned: 2
// + 4 = 6 or 2 + 8 = 10 gives the next one.
static_assert(offsetof(OpenPortBlock, portRecord) == 2, "portRecord");
static_assert(offsetof(OpenPortBlock, unitArray) == pick(6, 10), "unitArray");
static_assert(offsetof(OpenPortBlock, openParameter) == pick(10, 18), "openParameter");
static_assert(offsetof(OpenPortBlock, portName) == pick(12, 20), "portName");

static_assert(offsetof(UnitBlock, addressText) == 14, "unit address text");

// An odd size means no tail padding, and consecutive entries in an array lie exactly 5 bytes
// apart.
static_assert(sizeof(UnitEntry) == 5, "UnitEntry");
static_assert(offsetof(UnitEntry, unitStatus) == 1, "unitStatus");
static_assert(offsetof(UnitEntry, asciiFraming) == 3, "asciiFraming");
static_assert(offsetof(UnitEntry, cpu) == 4, "cpu");

static_assert(sizeof(PortStatistics) == pick(176, 256), "PortStatistics");
// Behind the first 96 bytes remain 80 or 160, room for 20 pointers at either width.
static_assert(offsetof(PortStatistics, names) == 96, "counter names");

// Both sizes equal two pointers plus 2 bytes, 2 * 4 + 2 and 2 * 8 + 2, with no padding at the end.
static_assert(sizeof(RequestQueue) == pick(10, 18), "RequestQueue");
static_assert(sizeof(HostPortBlock) == 36, "HostPortBlock");
static_assert(offsetof(HostPortBlock, portHandle) == 0, "portHandle");

// The lock sits where the record's own alignment puts it, and the record
// fits the room DriverInfo announces on the 32-bit host interface.
static_assert(offsetof(PortRecord, lock) == 0, "lock first");
// Passes unconditionally with 8-byte pointers, where the record may outgrow 823 bytes; the last
// check covers that width.
static_assert(!narrow || sizeof(PortRecord) <= 823, "PortRecord fits 823 bytes");
// Hosts size port records from the host interface's constant alone.
static_assert(TALVEN_PORT_RECORD_BYTES_4 == 823, "the room DriverInfo announces");
// A field added to PortRecord counts against this limit, because the host allocates the record and
// the driver would otherwise write past its end.
static_assert(sizeof(PortRecord) <= TALVEN_PORT_RECORD_BYTES, "PortRecord fits the room hosts give it");

}  // namespace
