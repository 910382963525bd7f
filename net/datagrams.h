// net/datagrams.h: the datagrams bridges exchange on GAME_PORT, and the three socket
// operations (poll, read, send) every role uses on the adapters' sockets.
//
// A datagram is its content alone. Receivers tell kinds apart by length first: 2 bytes is a
// control datagram told by byte 0, 64 bytes at a server is a client frame, 40 or more at a
// client is a server frame.
#pragma once

#include <cstdint>

#include "net/adapters.h"

constexpr std::uint8_t PKT_SEARCH = 2;
constexpr std::uint8_t PKT_SEARCH_REPLY = 4;
constexpr std::uint8_t PKT_PING = 8;
constexpr std::uint8_t PKT_CONNECT = 16;

constexpr int kControlLength = 2;
constexpr int kClientFrameLength = 64;
constexpr int kClientFrameKept = 34;        // bytes 0..33 go into the slot table
constexpr int kClientFrameSlotOffset = 3;   // 16-bit little-endian, not aligned
constexpr int kServerFrameMinimum = 40;     // shortest datagram a client delivers
constexpr int kConnectAnswerMinimum = 41;   // shortest datagram that completes a join
constexpr std::uint32_t kBroadcastAddress = 0xFFFFFFFFu;

// One received datagram in DatagramBuffer.
struct Received {
    int length;
    std::uint32_t source;
};

// Polls receiving socket `adapter` and, when something waits, reads one datagram into
// DatagramBuffer. 1 when a datagram was read; 0 when nothing waited or the read failed.
int ReceiveOn(int adapter, Received *received);
// Sends the first `length` bytes of DatagramBuffer through sending socket `adapter`.
int SendFrom(int adapter, int length, std::uint32_t address);
// Sends a 2-byte control datagram of `type` to `address` once through every adapter, in
// order; with `stopOnFailure` the first failed send ends it. 1 when no send failed.
int SendControlEverywhere(std::uint8_t type, std::uint32_t address, int stopOnFailure);
