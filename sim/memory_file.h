// Start-up memory for the simulator, as text.
//
// One line per run of consecutive elements:
//
//     CPU AREA ADDRESS VALUE [VALUE ...]
//
// CPU is 1 to 4, AREA an area name ("D", "M", "TU", ...), ADDRESS the wire
// address of the first element (the address frames carry; for "X" and "Y"
// the regrouped one). Word areas take 16-bit words (decimal, 0x hex, or
// negative decimal down to -32768); bit areas take bits, 0 or 1. Values
// fill ADDRESS, ADDRESS+1, ... A "#" starts a comment; blank lines are
// skipped. Any fault stops the load with "NAME:LINE: what is wrong".
//
//     # CPU 1: two words of D and a run of merker bits
//     1 D 100 0x1234 0xABCD
//     1 M 0 1 0 1 1
//     2 R 0 -1            # R0 of CPU 2 = 0xFFFF
#ifndef TALVEN_SIM_MEMORY_FILE_H
#define TALVEN_SIM_MEMORY_FILE_H

#include <istream>
#include <string>

#include "sim/controller_memory.h"
#include "sim/sim_error.h"

namespace talven::sim {

// Both throw SimError (kind MemoryFile). Lines before a faulty one stay
// loaded.
void loadMemory(ControllerMemory &memory, std::istream &text, const std::string &sourceName);
void loadMemoryFile(ControllerMemory &memory, const std::string &path);

}  // namespace talven::sim

#endif
