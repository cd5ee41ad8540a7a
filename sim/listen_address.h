// The simulator's listen address as a user writes it: HOST:PORT, with an
// IPv6 address in brackets ("[::1]:0"), the form port names use too. Port
// 0 lets the system pick one.
#ifndef TALVEN_SIM_LISTEN_ADDRESS_H
#define TALVEN_SIM_LISTEN_ADDRESS_H

#include <cstdint>
#include <string>

namespace talven::sim {

// Sets host (without brackets) and port, or says why in *why and returns
// false. An IPv6 address without brackets is refused: "::1:0" could as
// well be the address ::1:0 with its port left out.
bool parseListenAddress(const std::string &text, std::string *host, uint16_t *port, std::string *why);

}  // namespace talven::sim

#endif
