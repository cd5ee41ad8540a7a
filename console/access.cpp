/*
 * Decides whether a request may use the console. Without a configured token checkAccess judges the
 * Host header alone; with one it picks a single credential from the request and has tokensEqual
 * compare it. Nothing is remembered between requests.
 */
#include "console/access.h"

#include "console/settings.h"

namespace talven::console {

bool tokensEqual(const std::string &expected, const std::string &given) {
    if (expected.empty()) return false;
    // The lengths must count too, because the index wraps round `given`: for "abab" against "ab"
    // every byte matches, and only 4 ^ 2 = 6 keeps the difference from being zero.
    unsigned difference = static_cast<unsigned>(expected.size() ^ given.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char theirs = given.empty() ? 0 : static_cast<unsigned char>(given[i % given.size()]);
        difference |= static_cast<unsigned char>(expected[i]) ^ theirs;
    }
    return difference == 0;
}

std::string cookieValue(const std::string &header, const std::string &name) {
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        const std::size_t end = header.find(';', at);
        const std::string pair = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, name) == 0 && equals == name.size())
            return pair.substr(equals + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

namespace {

std::string hostPart(const std::string &hostHeader) {
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const auto close = hostHeader.find(']');
        return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
    }
    return hostHeader.substr(0, hostHeader.rfind(':'));
}

}  // namespace

Verdict checkAccess(const std::string &token, const Credentials &credentials) {
    if (token.empty()) return isLoopbackHost(hostPart(credentials.host)) ? Verdict::ALLOWED : Verdict::FOREIGN_HOST;

    // The first source present is the only one tried: a wrong bearer token ends in BAD_TOKEN even
    // when the cookie is right.
    std::string given;
    static const std::string bearer = "Bearer ";
    if (credentials.authorization.compare(0, bearer.size(), bearer) == 0)
        given = credentials.authorization.substr(bearer.size());
    else if (!credentials.queryToken.empty())
        given = credentials.queryToken;
    else
        given = cookieValue(credentials.cookie, kTokenCookie);
    if (given.empty()) return Verdict::NO_TOKEN;
    return tokensEqual(token, given) ? Verdict::ALLOWED : Verdict::BAD_TOKEN;
}

}  // namespace talven::console
