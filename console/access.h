// Who may use the console. With a token configured every request must
// carry it, as "Authorization: Bearer TOKEN" (API clients, Prometheus) or
// as the cookie the console sets when a browser first opens a URL with
// "?token=TOKEN". Tokens are compared in constant time.
//
// Without a token (loopback only) the Host header must name a loopback
// host, so that a web page elsewhere cannot reach the console through a
// DNS name rebound to 127.0.0.1.
#ifndef TALVEN_CONSOLE_ACCESS_H
#define TALVEN_CONSOLE_ACCESS_H

#include <string>

namespace talven::console {

inline constexpr const char *kTokenCookie = "talven_console";

enum class Verdict { ALLOWED, NO_TOKEN, BAD_TOKEN, FOREIGN_HOST };

struct Credentials {
    std::string authorization;  // the Authorization header
    std::string cookie;         // the Cookie header
    std::string queryToken;     // ?token=
    std::string host;           // the Host header
};

// Equal length and bytes; the time taken depends only on `expected`.
bool tokensEqual(const std::string &expected, const std::string &given);

Verdict checkAccess(const std::string &token, const Credentials &credentials);

// The value of cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string &header, const std::string &name);

}  // namespace talven::console

#endif
