// How a tag's address text becomes the elements its reads and writes name,
// through the host kit's parser and the driver's own area table.
#ifndef TALVEN_GATEWAY_ADDRESS_BOOK_H
#define TALVEN_GATEWAY_ADDRESS_BOOK_H

#include <cstdint>
#include <string>

#include "gateway/config.h"
#include "hostkit/address.h"
#include "hostkit/host.h"

namespace talven::gateway {

// The elements one tag reads and writes.
struct TagElements {
    hostkit::ElementRange read;   // what a read of the tag asks for
    hostkit::ElementRange write;  // what a write sends: the same, but a bit of a word is written alone
    int bitOfWord = -1;           // 0-15: the tag is this bit of the one word read
    // Tags next to each other in one such row may share a read.
    bool mergeable = false;
    int values = 1;        // values of the tag's type
    bool asArray = false;  // the address gave a count
};

class AddressBook {
public:
    explicit AddressBook(hostkit::Host &host) : areas_(hostkit::AreaTable::fromDriver(host)) {}

    // False with the reason when the text names no element of the areas, or
    // the type cannot live there.
    bool resolve(const std::string &address, TagType type, bool asciiFraming, TagElements *out, std::string *why) const;

    // Most elements one request carries on a unit of this framing: what a
    // merged read may span.
    static int32_t readLimit(bool asciiFraming, bool bitAccess);

private:
    hostkit::AreaTable areas_;
};

// The framing the unit address text asks for.
bool asciiFramingOf(const std::string &unitAddress);

}  // namespace talven::gateway

#endif
