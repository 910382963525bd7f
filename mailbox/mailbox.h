// mailbox/mailbox.h: the bridge's side of FDE.BIN, the file through which the bridge and the
// game talk: opening and clearing it, reading the command block, writing the event block. The
// layout and the codes are in protocol/wire.h.
#pragma once

#include <cstdint>

#include "protocol/wire.h"

// The in-memory images of the two blocks, read-only outside this module: CommandBlock changes
// only through ReadCommandBlock, EventBlock only through ReportLocalAddresses and PostEvent,
// and it reaches the file always whole.
extern const MailboxBlock &CommandBlock;
extern const MailboxBlock &EventBlock;

// Creates or opens FDE.BIN, and marks it as a running bridge's (kBridgeMarkOffset) until the
// process ends. Main thread, before the worker starts. On failure `failureText` says so in
// words for an error box; the bridge goes on without the file.
int OpenMailbox(const char **failureText);
// Clears the first 8192 bytes of FDE.BIN; a longer file keeps whatever lies beyond them. 0 when
// not all of them were written (always so when the file could not be opened), with
// `failureText` as OpenMailbox's.
int ClearMailbox(const char **failureText);
void ReadCommandBlock();
// Writes EVT_ADDRESSES with seq unchanged.
void ReportLocalAddresses(int count, const std::uint32_t *addresses);
// Copies `length` bytes of `payload` (none when 0) to the start of the event payload,
// increments the sequence word, sets `code` and writes the block. Payload bytes past `length`
// keep what earlier events left there. A length beyond the payload posts nothing: returns 0.
int PostEvent(std::uint16_t code, const void *payload = nullptr, std::uint32_t length = 0);
// Main thread, at shutdown.
void CloseMailbox();
// Closes the file and clears both images: the mailbox as at process start.
void ResetMailbox();
