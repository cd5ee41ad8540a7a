// `talven info`: the driver's description, its areas with their host and
// wire addresses, and its device rows with the geometry it answers.
#include <cstring>
#include <iostream>

#include "tools/commands.h"

namespace talven::tool {
namespace {

// The field may fill its whole size without a terminating NUL, so strnlen bounds the length.
// Blanks at the end are cut, and a field of blanks gives an empty text.
std::string fixedText(const char *field, std::size_t size) {
    std::string text(field, strnlen(field, size));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// How a host address becomes the wire address, in words.
std::string wireRule(const Area &area) {
    // Host address 513 is 0x201: bits 0-7 give 1 and bits 9 up give 1, so units and hundreds are
    // both 1.
    if (area.regrouped)
        return "regrouped: units from bits 0-7, hundreds from bits 9 up (bit 8 unused); bit access adds 1 first";
    if (area.hasBitRow()) return "bit n -> n+1; word n (--words) -> n, the 16 bits from bit n";
    // Bit 5 of word 100 is 16 * 100 + 5 + 1 = 1606.
    return "word n -> n; bit n.b (--bits) -> 16n+b+1";
}

// A name and its wire address under the area's default access.
std::string example(Session &session, const Area &area) {
    // Below 512 the hundreds of a regrouped area are 0, so 100 would not show the regrouping; 513
    // has bit 9 set and does.
    std::string name = area.mnemonic + (area.regrouped ? "513" : "100");
    ElementRange range;
    std::string why;
    hostkit::AddressOptions options;
    // Fixed here, so the example does not change with the session's own framing.
    options.asciiFraming = false;
    // A name that cannot be parsed gives an empty example instead of ending the whole listing.
    if (!hostkit::parseAddress(session.areas(), name, &range, &why, options)) return "";
    return elementName(session.host(), range, 0) + " -> " + std::to_string(range.wire(0));
}

}  // namespace

// Connects before it prints, then gathers the geometry of the device rows once and renders it in
// one of three formats. They differ in scope: JSON and the table cover driver, unit, areas and
// device rows, while CSV holds the device rows alone.
Exit runInfo(Session &session, Format format) {
    session.connect();
    const DriverInfo &info = session.host().driverInfo();
    // sizeof gives the field's length only as long as these members are arrays; for a pointer it
    // would give the pointer's size.
    std::string description = fixedText(info.description, sizeof info.description);
    std::string name = fixedText(info.name, sizeof info.name);
    const AreaTable &table = session.areas();

    struct Geometry {
        bool ok;
        int16_t values[3];
    };
    // Runs parallel to table.rows(): entry i belongs to row i, and the loops below index both with
    // the same i.
    std::vector<Geometry> geometry;
    for (const DeviceRow &row : table.rows()) {
        Geometry g{};
        // A failed geometry query is remembered in ok and does not fail the command; the row then
        // shows no geometry and the exit code stays 0.
        g.ok = session.port().geometry(row.device, row.addressUnitBits, g.values).ok();
        geometry.push_back(g);
    }

    if (format == Format::JSON) {
        Json document;
        document["driver"] = {{"description", description},
                              {"name", name},
                              {"path", session.host().driverPath()},
                              {"response_timeout_ms", info.responseTimeout},
                              {"send_delay_ms", info.sendDelay}};
        document["unit"] = {{"port", session.portName()},
                            {"unit", session.options().unit},
                            {"cpu", session.unitAddress().cpu},
                            {"framing", session.unitAddress().asciiFraming ? "ascii" : "binary"}};
        Json areas = Json::array();
        for (const Area &area : table.areas())
            areas.push_back({{"area", area.mnemonic},
                             {"bit_row", area.bitRow},
                             {"word_row", area.wordRow},
                             {"access", area.hasBitRow() ? "bit" : "word"},
                             {"wire", wireRule(area)},
                             {"example", example(session, area)}});
        document["areas"] = areas;
        Json rows = Json::array();
        for (std::size_t i = 0; i < table.rows().size(); ++i) {
            const DeviceRow &row = table.rows()[i];
            Json item = {{"device", row.device}, {"area", row.mnemonic}, {"address_unit_bits", row.addressUnitBits}};
            // The key is left out when the query failed, whereas CSV leaves the column empty and
            // the table shows "-".
            if (geometry[i].ok)
                item["geometry"] = {geometry[i].values[0], geometry[i].values[1], geometry[i].values[2]};
            rows.push_back(item);
        }
        document["devices"] = rows;
        std::cout << document.dump() << '\n';
        return Exit::OK;
    }
    if (format == Format::CSV) {
        std::cout << "device,area,address_unit_bits,access,geometry\n";
        for (std::size_t i = 0; i < table.rows().size(); ++i) {
            const DeviceRow &row = table.rows()[i];
            std::cout << row.device << ',' << row.mnemonic << ',' << row.addressUnitBits << ','
                      << (row.addressUnitBits == 1 ? "bit" : "word") << ',';
            if (geometry[i].ok)
                std::cout << geometry[i].values[0] << ' ' << geometry[i].values[1] << ' ' << geometry[i].values[2];
            std::cout << '\n';
        }
        return Exit::OK;
    }

    // The word "answers" rests on connect() above having returned.
    std::cout << description << " (" << name << ", " << session.host().driverPath() << ")\n"
              << "response time-out " << info.responseTimeout << " ms, send delay " << info.sendDelay << " ms\n"
              << "unit \"" << session.options().unit << "\" on " << session.portName() << ": CPU "
              << session.unitAddress().cpu << ", " << (session.unitAddress().asciiFraming ? "ASCII" : "binary")
              << " framing, answers\n\n";

    TextTable areas({"area", "bit row", "word row", "access", "example", "host address -> wire address"});
    // A negative wordRow counts as no word row and prints as "-" here, while the JSON above gives
    // the raw number.
    for (const Area &area : table.areas())
        areas.add({area.mnemonic, area.hasBitRow() ? std::to_string(area.bitRow) : "-",
                   area.wordRow >= 0 ? std::to_string(area.wordRow) : "-", area.hasBitRow() ? "bit" : "word",
                   example(session, area), wireRule(area)});
    std::cout << areas.render() << '\n';

    TextTable rows({"device", "area", "counted in", "geometry"});
    for (std::size_t i = 0; i < table.rows().size(); ++i) {
        const DeviceRow &row = table.rows()[i];
        std::string g = geometry[i].ok
                            ? std::to_string(geometry[i].values[0]) + " " + std::to_string(geometry[i].values[1]) +
                                  " " + std::to_string(geometry[i].values[2])
                            : "-";
        rows.add({std::to_string(row.device), row.mnemonic, row.addressUnitBits == 1 ? "bits" : "16-bit words", g});
    }
    std::cout << rows.render();
    std::cout.flush();
    return Exit::OK;
}

}  // namespace talven::tool
