// mailbox/mailbox.h: FDE.BIN, the file through which the bridge and the game talk.
//
// The game writes commands into the first 4096 bytes, the bridge writes events into the next
// 4096; a changed sequence word announces a new one. Integers in the file are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the mailbox blocks are laid out in memory exactly as in the file");

constexpr const char kMailboxFileName[] = "FDE.BIN";
constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kPayloadSize = 4092;
constexpr std::uint32_t kEventBlockOffset = 4096;

struct MailboxBlock {
    std::uint16_t seq;
    std::uint16_t code;
    std::uint8_t payload[kPayloadSize];
};
static_assert(sizeof(MailboxBlock) == kBlockSize);
static_assert(offsetof(MailboxBlock, seq) == 0);
static_assert(offsetof(MailboxBlock, code) == 2);
static_assert(offsetof(MailboxBlock, payload) == 4);

constexpr std::uint16_t CMD_IDLE = 1;
constexpr std::uint16_t CMD_SERVER_FRAME = 2;
constexpr std::uint16_t CMD_CLIENT_FRAME = 3;
constexpr std::uint16_t CMD_SEARCH = 5;
constexpr std::uint16_t CMD_PING = 7;
constexpr std::uint16_t CMD_CONNECT = 8;
constexpr std::uint16_t CMD_QUIT = 255;

constexpr std::uint16_t EVT_ADDRESSES = 1;
constexpr std::uint16_t EVT_SLOT_TABLE = 2;
constexpr std::uint16_t EVT_SERVER_FRAME = 3;
constexpr std::uint16_t EVT_FOUND = 6;
constexpr std::uint16_t EVT_PING_OK = 7;
constexpr std::uint16_t EVT_CONNECTED = 8;

constexpr int kMaxReportedAddresses = 8;

// The in-memory images of the two blocks. CommandBlock changes only through ReadCommandBlock;
// EventBlock reaches the file only through WriteEventBlock, always whole.
extern MailboxBlock CommandBlock;
extern MailboxBlock EventBlock;

// Creates or opens FDE.BIN and clears its first 8192 bytes; shows an error box on failure and
// goes on. Main thread, before the worker starts.
void OpenMailbox();
void ReadCommandBlock();
void WriteEventBlock();
// Writes EVT_ADDRESSES with seq unchanged.
void ReportLocalAddresses(int count, const std::uint32_t *addresses);
// Increments EventBlock.seq, sets the code and writes the block; the payload is the caller's.
void PostEvent(std::uint16_t code);
// Main thread, at shutdown.
void CloseMailbox();

// Little-endian access to payload bytes, for fields that are not aligned.
inline std::uint16_t LoadU16(const std::uint8_t *bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline void StoreU16(std::uint8_t *bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void StoreU32(std::uint8_t *bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// An IPv4 address is kept as the 32-bit value of a socket address: its bytes in memory are in
// network order, first octet first, exactly as in the file and on the wire.
inline std::uint32_t LoadAddress(const std::uint8_t *bytes) { return LoadU32(bytes); }
inline void StoreAddress(std::uint8_t *bytes, std::uint32_t address) { StoreU32(bytes, address); }
