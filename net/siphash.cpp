// net/siphash.cpp: SipHash-2-4 as its authors define it (two compression rounds a word, four
// at the end), on little-endian words, reading the message once with no copy but its tail.
#include "net/siphash.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "a word is loaded as the bytes lie");

static std::uint64_t LoadU64(const std::uint8_t *bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

static std::uint64_t RotateLeft(std::uint64_t value, int bits) { return value << bits | value >> (64 - bits); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
};

// Inlined: a 64-byte frame's tag takes 22 of them, and a call each would double its cost.
[[gnu::always_inline]] static inline void SipRound(SipState *s) {
    s->v0 += s->v1;
    s->v1 = RotateLeft(s->v1, 13);
    s->v1 ^= s->v0;
    s->v0 = RotateLeft(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = RotateLeft(s->v3, 16);
    s->v3 ^= s->v2;
    s->v0 += s->v3;
    s->v3 = RotateLeft(s->v3, 21);
    s->v3 ^= s->v0;
    s->v2 += s->v1;
    s->v1 = RotateLeft(s->v1, 17);
    s->v1 ^= s->v2;
    s->v2 = RotateLeft(s->v2, 32);
}

static void Compress(SipState *s, std::uint64_t word) {
    s->v3 ^= word;
    SipRound(s);
    SipRound(s);
    s->v0 ^= word;
}

SipKey SipKeyFromBytes(const std::uint8_t *bytes) { return SipKey{LoadU64(bytes), LoadU64(bytes + 8)}; }

void SipKeyToBytes(const SipKey &key, std::uint8_t *bytes) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(key.k0 >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(key.k1 >> (8 * i));
    }
}

std::uint64_t SipHash24(const SipKey &key, const std::uint8_t *bytes, int length) {
    SipState s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
                  key.k1 ^ 0x7465646279746573ull};
    int whole = length - length % 8;
    for (int at = 0; at < whole; at += 8) Compress(&s, LoadU64(bytes + at));
    // The last word: the bytes left over, and the length's low byte on top.
    std::uint64_t last = static_cast<std::uint64_t>(length & 0xFF) << 56;
    for (int i = length % 8 - 1; i >= 0; --i) last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    Compress(&s, last);
    s.v2 ^= 0xFF;
    for (int round = 0; round < 4; ++round) SipRound(&s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
