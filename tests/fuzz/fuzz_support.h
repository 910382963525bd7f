// tests/fuzz/fuzz_support.h: what the fuzz targets share: reading the input, a bridge on the
// fake platform in a scratch directory of its own, datagrams that arrive on a schedule, and
// checks that abort on the first broken rule.
//
// Every harness defines QUELM_FUZZ_ENTRY. Under libFuzzer it is LLVMFuzzerTestOneInput; the
// replay build renames each harness's entry with -DQUELM_FUZZ_ENTRY=... so that both fit in
// one program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mailbox/mailbox.h"

#ifndef QUELM_FUZZ_ENTRY
#define QUELM_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

// Aborts with the failed condition named, so that a replayed input says what it broke.
#define FUZZ_CHECK(condition)                                                 \
    do {                                                                      \
        if (!(condition)) FuzzCheckFailed(#condition, __FILE__, __LINE__);    \
    } while (0)

[[noreturn]] void FuzzCheckFailed(const char *condition, const char *file, int line);

// Creates a directory under /tmp and makes it the current one, once per process, so that
// FDE.BIN never lands anywhere else. Removed again at a normal exit.
void EnterScratchDirectory();

// Reads an input front to back; once it is used up every read yields zeros.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Remaining() const { return size_ - used_; }
    std::uint8_t U8();
    std::uint16_t U16();
    // Copies up to `count` bytes into `out`; returns how many there were.
    std::size_t Take(std::uint8_t *out, std::size_t count);

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// memcmp for byte ranges that may be empty (an empty vector's data() may be null).
inline bool SameBytes(const void *a, const void *b, std::size_t count) {
    return count == 0 || __builtin_memcmp(a, b, count) == 0;
}

// The filler for bytes an input asks for but does not hold: varied, and the same every run.
inline std::uint8_t FillerByte(std::size_t index) { return static_cast<std::uint8_t>(index * 131u + 17u); }

// The addresses the harnesses use. kKnown is the other side: the client in the server's peer
// table, the client's server, the target of a ping or a connect.
extern const std::uint32_t kLocalAddresses[2];
extern const std::uint32_t kKnown;
extern const std::uint32_t kStranger;
// A sender chosen by the low two bits: the known side, a stranger, address 0, or the bridge's
// own first address (which hears its own broadcasts).
std::uint32_t SenderAddress(unsigned choice);

// A fresh bridge: state reset, FDE.BIN removed and opened anew, `adapters` (1 or 2) adapters
// started, their sockets made and bound, sending from the game's port when `fromGamePort`.
// Checks that each step worked.
void StartFakeBridge(int adapters, bool fromGamePort = false);

// The game's side of the mailbox: writes the whole command block into FDE.BIN.
void WriteCommandBlockToFile(const MailboxBlock &block);

// Checks FDE.BIN as a whole: exactly 8192 bytes, the command block exactly as the game wrote
// it, the event block exactly the bridge's image of it.
void CheckMailboxFile(const MailboxBlock &commandWritten);
// Nonzero addresses in PeerTable are unique and their adapters exist.
void CheckPeerTable();

// One datagram of an input: [control byte][length, 16 bits][content]. The length is taken
// modulo 5001; content the input lacks is filled with FillerByte.
struct DatagramRecord {
    unsigned sender;   // control bits 0-1: SenderAddress
    int adapter;       // control bit 2, when there are two adapters
    unsigned when;     // control bits 3-7: arrival, in steps from the start
    std::vector<std::uint8_t> bytes;
};
DatagramRecord ReadDatagramRecord(FuzzInput &input, int adapters);

// A datagram as the bridge's sockets got it, for the checks to look back on.
struct DeliveredDatagram {
    int adapter;
    std::uint32_t source;
    std::vector<std::uint8_t> bytes;
};

// Datagrams waiting to arrive at a clock value; they are handed to the fake sockets from a
// timer of the fake clock, so they also arrive in the middle of a wait.
void ClearSchedule();
void Schedule(std::uint32_t at, int adapter, std::uint32_t source, std::vector<std::uint8_t> bytes);
// Delivers what is due now and arms the timer for the rest.
void DeliverDue();
bool AllDelivered();
const std::vector<DeliveredDatagram> &Delivered();
