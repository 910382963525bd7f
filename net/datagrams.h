// net/datagrams.h: the three socket operations (poll, read, send) every role uses on the
// adapters' sockets. The datagrams themselves are laid out in protocol/wire.h.
#pragma once

#include <cstdint>

#include "net/adapters.h"
#include "protocol/wire.h"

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
