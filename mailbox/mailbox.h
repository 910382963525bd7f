// mailbox/mailbox.h: the bridge's side of FDE.BIN, the file through which the bridge and the
// game talk: opening and clearing it, reading the command block, writing the event block. The
// layout and the codes are in protocol/wire.h.
#pragma once

#include <cstdint>

#include "protocol/wire.h"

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
// Closes the file and clears both images: the mailbox as at process start.
void ResetMailbox();
