// mailbox/mailbox.cpp: opening and clearing FDE.BIN, and moving the two blocks in and out.
#include "mailbox/mailbox.h"

#include <cstring>

#include "platform/platform.h"

// Keeps an in-memory image of each block and moves whole blocks between these images and one file
// handle. Reads replace the command image, while events are built in the event image and then
// written out in full. Opening comes first, then clearing, and only then reads and events, because
// clearing writes the event image itself as its source of zeros.
static MailboxBlock Commands;
static MailboxBlock Events;
const MailboxBlock &CommandBlock = Commands;
const MailboxBlock &EventBlock = Events;

static PlatformFile MailboxFile = kNoFile;  // open from start-up to shutdown

constexpr char kMailboxFailure[] = "Error creating FDE.BIN";

int OpenMailbox(const char **failureText) {
    MailboxFile = PlatformOpenSharedFile(kMailboxFileName);
    if (MailboxFile != kNoFile) {
        // Only quelmctl's hint needs the mark: a file system that takes no lock costs nothing else.
        PlatformMarkFile(MailboxFile, kBridgeMarkOffset);
        return 1;
    }
    *failureText = kMailboxFailure;
    return 0;
}

int ClearMailbox(const char **failureText) {
    // The event image is still all zero: two writes clear both blocks from the start of the file.
    std::uint32_t written = 0;
    PlatformWriteFile(MailboxFile, &Events, kBlockSize, &written);
    // Reset so that the first write's count cannot pass for the second's in the test below.
    written = 0;
    PlatformWriteFile(MailboxFile, &Events, kBlockSize, &written);
    if (written == kBlockSize) return 1;
    *failureText = kMailboxFailure;
    return 0;
}

void ReadCommandBlock() {
    // Reads and writes move the same handle's position, so each transfer seeks first.
    PlatformSeekFile(MailboxFile, kCommandBlockOffset);
    PlatformReadFile(MailboxFile, &Commands, kBlockSize);
}

static void WriteEventBlock() {
    std::uint32_t written = 0;
    PlatformSeekFile(MailboxFile, kEventBlockOffset);
    PlatformWriteFile(MailboxFile, &Events, kBlockSize, &written);
}

void ReportLocalAddresses(int count, const std::uint32_t *addresses) {
    // Without this, -1 would be stored as 4294967295 by the unsigned cast.
    if (count < 0) count = 0;
    if (count > kMaxReportedAddresses) count = kMaxReportedAddresses;
    Events.code = EVT_ADDRESSES;
    StoreU32(Events.payload + kAddressListCountOffset, static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) StoreAddress(Events.payload + AddressListEntryOffset(i), addresses[i]);
    WriteEventBlock();
}

int PostEvent(std::uint16_t code, const void *payload, std::uint32_t length) {
    // Checked before anything changes, so a refused event leaves the image and its sequence word
    // untouched.
    if (length > kPayloadSize) return 0;
    if (length > 0) std::memcpy(Events.payload, payload, length);
    ++Events.seq;
    Events.code = code;
    WriteEventBlock();
    return 1;
}

void CloseMailbox() {
    PlatformCloseFile(MailboxFile);
    MailboxFile = kNoFile;
}

void ResetMailbox() {
    CloseMailbox();
    Commands = MailboxBlock{};
    // A later ClearMailbox needs this image zero again.
    Events = MailboxBlock{};
}
