/*
 * Puts the configured username, password and TLS files on a mosquitto client, stopping at the
 * first setting the library refuses.
 */
#include "gateway/broker_access.h"

#include <mosquitto.h>

namespace talven::gateway {
namespace {

// Passes an empty setting as null, which libmosquitto takes as not given.
const char *orNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

int applyBrokerAccess(mosquitto *client, const BrokerConfig &broker) {
    int rc = MOSQ_ERR_SUCCESS;
    if (!broker.username.empty())
        rc = mosquitto_username_pw_set(client, broker.username.c_str(), orNull(broker.password));
    if (rc == MOSQ_ERR_SUCCESS && broker.tls)
        rc = mosquitto_tls_set(client, broker.caFile.c_str(), nullptr, orNull(broker.certFile), orNull(broker.keyFile),
                               nullptr);
    return rc;
}

}  // namespace talven::gateway
