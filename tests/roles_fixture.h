// tests/roles_fixture.h: the addresses and datagrams the tests of the receivers, the waits, the
// server and the client share.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/bridge_fixture.h"

inline const std::uint32_t kLocal = Ip(198, 18, 0, 1);
inline const std::uint32_t kServer = Ip(198, 18, 0, 2);
inline const std::uint32_t kStranger = Ip(198, 18, 0, 66);  // on kLocal's network (the fake's 255.255.255.0)
inline const std::uint32_t kFarStranger = Ip(198, 19, 7, 66);  // off every network of the host

// A datagram delivered to adapter 0 while a wait is in progress (after its drain).
inline FakeDatagram Pending;
inline void DeliverPending() { Deliver(0, Pending.peer, Pending.bytes); }

inline std::vector<std::uint8_t> Bytes(int length, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0x5A);
    if (length > 0) bytes[0] = first;
    if (length >= 5) bytes[3] = bytes[4] = 0;  // as a client frame: slot 0
    return bytes;
}

inline std::vector<std::uint8_t> ServerFrameCommand(std::uint16_t length) {
    std::vector<std::uint8_t> payload(kPayloadSize, 0x33);
    StoreU16(payload.data(), length);
    return payload;
}

// The datagrams sent to `address` from `from` on, of `length` bytes (any length: -1).
inline std::vector<std::vector<std::uint8_t>> SentTo(std::uint32_t address, std::size_t from = 0, int length = -1) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = from; i < World.sent.size(); ++i) {
        const FakeDatagram &out = World.sent[i].datagram;
        if (out.peer == address && (length < 0 || static_cast<int>(out.bytes.size()) == length))
            sent.push_back(out.bytes);
    }
    return sent;
}

// The serving's entry of `address`, or nullptr.
inline const PeerEntry *EntryOf(std::uint32_t address) {
    int index = FindPeer(address);
    return index < 0 ? nullptr : &PeerTable[index];
}
