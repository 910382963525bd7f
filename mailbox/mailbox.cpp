// mailbox/mailbox.cpp: opening and clearing FDE.BIN, and moving the two blocks in and out.
#include "mailbox/mailbox.h"

#include "platform/platform.h"
#include "shell/shell.h"

MailboxBlock CommandBlock;
MailboxBlock EventBlock;

static PlatformFile MailboxFile = kNoFile;  // open from start-up to shutdown

void OpenMailbox() {
    MailboxFile = PlatformOpenSharedFile(kMailboxFileName);
    if (MailboxFile == kNoFile) ShowErrorBox("Error creating FDE.BIN");
    // The event image is still all zero: two writes clear both blocks from the start of the
    // file, and a longer file keeps whatever lies beyond them.
    std::uint32_t written = 0;
    PlatformWriteFile(MailboxFile, &EventBlock, kBlockSize, &written);
    written = 0;
    PlatformWriteFile(MailboxFile, &EventBlock, kBlockSize, &written);
    if (written != kBlockSize) ShowErrorBox("Error creating FDE.BIN");
}

void ReadCommandBlock() {
    PlatformSeekFile(MailboxFile, 0);
    PlatformReadFile(MailboxFile, &CommandBlock, kBlockSize);
}

void WriteEventBlock() {
    std::uint32_t written = 0;
    PlatformSeekFile(MailboxFile, kEventBlockOffset);
    PlatformWriteFile(MailboxFile, &EventBlock, kBlockSize, &written);
}

void ReportLocalAddresses(int count, const std::uint32_t *addresses) {
    if (count < 0) count = 0;
    if (count > kMaxReportedAddresses) count = kMaxReportedAddresses;
    EventBlock.code = EVT_ADDRESSES;
    StoreU32(EventBlock.payload, static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) StoreAddress(EventBlock.payload + 4 + 4 * i, addresses[i]);
    WriteEventBlock();
}

void PostEvent(std::uint16_t code) {
    ++EventBlock.seq;
    EventBlock.code = code;
    WriteEventBlock();
}

void CloseMailbox() {
    PlatformCloseFile(MailboxFile);
    MailboxFile = kNoFile;
}

void ResetMailbox() {
    CloseMailbox();
    CommandBlock = MailboxBlock{};
    EventBlock = MailboxBlock{};
}
