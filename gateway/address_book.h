// How a tag's address text becomes the elements a request names, learnt
// from the driver's own area table; and the readable text of a failed
// request. The one place that knows how the host kit spells addresses and
// errors.
#ifndef TALVEN_GATEWAY_ADDRESS_BOOK_H
#define TALVEN_GATEWAY_ADDRESS_BOOK_H

#include <cstdint>
#include <string>

#include "gateway/config.h"
#include "hostkit/host.h"
#include "tools/areas.h"

namespace talven::gateway {

// The elements one tag reads and writes.
struct TagElements {
    int32_t device = 0;     // device row of reads
    bool bitAccess = false; // reads move bits (0/1 each) rather than words
    int32_t start = 0;      // host address of the first element read
    int32_t count = 1;      // elements read: words, or bits
    int bitOfWord = -1;     // 0-15: the tag is this bit of the one word read
    // Writes: the same elements, except that a bit of a word is written
    // with a bit access of its own.
    int32_t writeDevice = 0;
    bool writeBits = false;
    int32_t writeStart = 0;
    // Tags next to each other in one such row may share a read.
    bool mergeable = false;
    int values = 1;          // values of the tag's type
    bool asArray = false;    // the address gave a count
};

class AddressBook {
public:
    explicit AddressBook(hostkit::Host &host);

    // False with the reason when the text names no element of the areas, or
    // the type cannot live there.
    bool resolve(const std::string &address, TagType type, bool asciiFraming, TagElements *out,
                 std::string *why) const;

    // Most elements one read carries on a unit of this framing.
    static int32_t readLimit(bool asciiFraming, bool bitAccess);
    static int32_t writeLimit(bool asciiFraming, bool bitAccess);

private:
    tool::AreaTable areas_;
};

// "controller answered error 02 ..." with the codes, for the payload's
// "error".
std::string failureText(const hostkit::Result &result);

// The framing the unit address text asks for.
bool asciiFramingOf(const std::string &unitAddress);

}  // namespace talven::gateway

#endif
