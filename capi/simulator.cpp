// talven_sim: the talven command's built-in simulator, for examples and
// first steps without a controller.
#include <exception>
#include <new>
#include <string>

#include "talven/talven.h"
#include "tools/builtin_sim.h"

// The order of the members matters: port is initialised from simulator. Keeping the text here lets
// talven_sim_port hand out a pointer that lasts until talven_sim_stop.
struct talven_sim {
    talven::tool::BuiltInSimulator simulator;
    std::string port = simulator.portName();
};

extern "C" int talven_sim_start(talven_sim **sim) {
    if (!sim) return TALVEN_E_ARGUMENT;
    *sim = nullptr;
    // Starting the simulator may throw. std::bad_alloc derives from std::exception, so it has to
    // be caught first.
    try {
        *sim = new talven_sim();
    } catch (const std::bad_alloc &) {
        return TALVEN_E_NO_MEMORY;
    } catch (const std::exception &) {
        return TALVEN_E_SIMULATOR;
    }
    return TALVEN_OK;
}

extern "C" const char *talven_sim_port(const talven_sim *sim) { return sim ? sim->port.c_str() : ""; }

extern "C" void talven_sim_stop(talven_sim *sim) { delete sim; }
