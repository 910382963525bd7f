// net/address_ranges.h: which IPv4 addresses the internet does not reach, for the address a
// home router reports as its outside one.
//
// A router whose outside address lies in one of these ranges is itself behind another router
// (a second box at home, or the provider's carrier-grade NAT): a forward on it opens nothing
// that friends on the internet can reach. The ranges are those of IANA's IPv4 Special-Purpose
// Address Registry that are not globally reachable, with multicast (no host's address) and
// 192.0.0.9 and 192.0.0.10 left out of 192.0.0.0/24 as the registry does not: nothing hands
// those two to a router as its own, and the shorter table reads better.
#pragma once

#include <cstdint>

struct AddressRange {
    std::uint8_t first[4];  // the range's first address, octet by octet
    int prefixLength;
    const char *name;  // how a message names it
};

inline constexpr AddressRange kNonGlobalRanges[] = {
    {{0, 0, 0, 0}, 8, "this-network"},
    {{10, 0, 0, 0}, 8, "private"},
    {{100, 64, 0, 0}, 10, "carrier-grade NAT"},
    {{127, 0, 0, 0}, 8, "loopback"},
    {{169, 254, 0, 0}, 16, "link-local"},
    {{172, 16, 0, 0}, 12, "private"},
    {{192, 0, 0, 0}, 24, "protocol assignments"},
    {{192, 0, 2, 0}, 24, "documentation"},
    {{192, 88, 99, 0}, 24, "retired 6to4 relay"},
    {{192, 168, 0, 0}, 16, "private"},
    {{198, 18, 0, 0}, 15, "benchmarking"},
    {{198, 51, 100, 0}, 24, "documentation"},
    {{203, 0, 113, 0}, 24, "documentation"},
    {{224, 0, 0, 0}, 4, "multicast"},
    {{240, 0, 0, 0}, 4, "reserved"},
};

// The name of the non-global range that holds `address` (network byte order, first octet in
// the low byte as the sockets keep it), or null for an address the internet reaches.
constexpr const char *NonGlobalRangeName(std::uint32_t address) {
    std::uint32_t value =
        (address & 0xFFu) << 24 | (address >> 8 & 0xFFu) << 16 | (address >> 16 & 0xFFu) << 8 | (address >> 24 & 0xFFu);
    for (const AddressRange &range : kNonGlobalRanges) {
        std::uint32_t first = static_cast<std::uint32_t>(range.first[0]) << 24 | range.first[1] << 16 |
                              range.first[2] << 8 | range.first[3];
        std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefixLength);
        if ((value & mask) == first) return range.name;
    }
    return nullptr;
}
static_assert(NonGlobalRangeName(0x07004064u) != nullptr && NonGlobalRangeName(0x070014C6u) == nullptr,
              "100.64.0.7 is behind a carrier's NAT; 198.20.0.7, just past the benchmarking range, is public");
