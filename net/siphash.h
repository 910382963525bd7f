// net/siphash.h: SipHash-2-4, the keyed hash by which a server of this project proves a peer's
// address and tags what the peer sends (roles/proof.h). 64-bit output, 128-bit key.
#pragma once

#include <cstdint>

struct SipKey {
    std::uint64_t k0;  // key bytes 0..7, little-endian
    std::uint64_t k1;  // key bytes 8..15
};

// The 16 key bytes as the reference implementation reads them.
SipKey SipKeyFromBytes(const std::uint8_t *bytes);
void SipKeyToBytes(const SipKey &key, std::uint8_t *bytes);
// SipHash-2-4 of `length` bytes at `bytes` under `key`.
std::uint64_t SipHash24(const SipKey &key, const std::uint8_t *bytes, int length);
