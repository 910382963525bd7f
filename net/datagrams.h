// net/datagrams.h: the socket operations every role uses on the adapters' sockets: one read,
// and one call for each way a datagram is sent. The datagrams themselves are laid out in
// protocol/wire.h.
#pragma once

#include <cstdint>

#include "net/adapters.h"
#include "protocol/wire.h"

constexpr int kDatagramBufferSize = 4096;

// The one buffer every datagram is received into and sent from; only this module writes it.
extern const std::uint8_t (&DatagramBuffer)[kDatagramBufferSize];

// One received datagram; `bytes` points into DatagramBuffer and holds until the next read or send.
struct Received {
    int length;
    std::uint32_t source;
    const std::uint8_t *bytes;
};

// A zero-timeout poll of receiving socket `adapter`: 1 when a read may go ahead.
int DatagramWaiting(int adapter);
// Reads one datagram from receiving socket `adapter` into DatagramBuffer, after a poll that
// found it waiting; 0 when the read failed. With `received` null the datagram is read without
// its source and thrown away (a drain).
int ReadDatagram(int adapter, Received *received);
// Both: 1 when a datagram was read; 0 when nothing waited or the read failed.
int ReceiveOn(int adapter, Received *received);
// Discards up to 8 waiting datagrams from each receiving socket, taking the sockets in turn.
void DrainAdapterSockets();
// A frame: when a zero-timeout poll finds sending socket `adapter` writable, sends `length`
// bytes of `bytes` through it to `address`. 0 when the socket was not writable or the send failed.
int SendFrame(int adapter, const std::uint8_t *bytes, int length, std::uint32_t address);
// Answers the control datagram just read with one of `type`, through sending socket `adapter`;
// byte 1 of the request goes back unchanged.
int SendReply(int adapter, std::uint8_t type, std::uint32_t address);
// A 2-byte control datagram of `type` to `address`, one copy for each adapter, every copy
// leaving from the address the routing table picks (with SendsFromGamePort: all through the
// socket of the adapter that holds that address); with `stopOnFailure` the first failed send
// ends it. 1 when no send failed.
int SendControlEverywhere(std::uint8_t type, std::uint32_t address, int stopOnFailure);
// The search: PKT_SEARCH broadcast to 255.255.255.255 once through every adapter, each copy on
// that adapter's own network. The only datagram that goes out on every network.
void SendSearchEverywhere();
// The search as a unicast to `address`, one copy, leaving by the routing table's choice (for
// a listed host: a network that carries no broadcast).
int SendSearchTo(std::uint32_t address);
