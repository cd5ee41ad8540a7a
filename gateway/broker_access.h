// The broker's credentials and TLS settings on a client, shared by the JSON
// link and the Sparkplug B edge node, which each hold a connection of their
// own to the same broker.
#ifndef TALVEN_GATEWAY_BROKER_ACCESS_H
#define TALVEN_GATEWAY_BROKER_ACCESS_H

#include "gateway/config.h"

struct mosquitto;

namespace talven::gateway {

// MOSQ_ERR_SUCCESS, or the library's code for the setting it refused.
int applyBrokerAccess(mosquitto *client, const BrokerConfig &broker);

}  // namespace talven::gateway

#endif
