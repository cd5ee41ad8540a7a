// The subcommands that talk to a unit. Each checks its arguments against
// the driver's areas before it connects, prints its result on standard
// output and returns the exit code; failures throw Failure.
#ifndef TALVEN_TOOLS_COMMANDS_H
#define TALVEN_TOOLS_COMMANDS_H

#include <string>
#include <vector>

#include "tools/failure.h"
#include "tools/output.h"
#include "tools/session.h"

namespace talven::tool {

Exit runRead(Session &session, Format format, const std::string &element, int count);
Exit runWrite(Session &session, Format format, const std::string &element, const std::vector<std::string> &values);
Exit runInfo(Session &session, Format format);

struct PollOptions {
    std::vector<std::string> elements;
    int intervalMs = 1000;
    int cycles = 0;  // 0: until interrupted
};
Exit runPoll(Session &session, Format format, const PollOptions &options);

// The rows of one read, named as the driver names them.
std::vector<ElementValue> namedValues(Session &session, const ElementRange &range, const std::vector<uint16_t> &values);

ElementRange rangeOf(Session &session, const std::string &text, int count);

}  // namespace talven::tool

#endif
