// Why the simulator could not start.
#ifndef TALVEN_SIM_SIM_ERROR_H
#define TALVEN_SIM_SIM_ERROR_H

#include <stdexcept>
#include <string>

namespace talven::sim {

class SimError : public std::runtime_error {
public:
    enum class Kind {
        MemoryFile,  // the start-up memory file is missing or wrong
        Transport,   // no listening socket or no pseudo-terminal
    };
    SimError(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace talven::sim

#endif
