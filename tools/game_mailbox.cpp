// tools/game_mailbox.cpp: FDE.BIN from the game's side, and the counting of frames.
#include "tools/game_mailbox.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Measures the file through stdio first and opens it through the platform layer only when it is
// long enough. On each result other than MAILBOX_OPEN the mailbox is left with kNoFile.
int OpenGameMailbox(GameMailbox *mailbox, const char *path) {
    *mailbox = GameMailbox{};
    // A zeroed handle need not mean "no file", so the marker is set by hand. The size of -1 stays
    // if the file cannot be measured, and then counts as too short below.
    mailbox->file = kNoFile;
    mailbox->fileSize = -1;
    // The platform's open creates a missing file, and a file made here would only be a trap
    // for a bridge started later: the file has to be there already.
    std::FILE *probe = std::fopen(path, "rb");
    if (!probe) return MAILBOX_MISSING;
    if (std::fseek(probe, 0, SEEK_END) == 0) mailbox->fileSize = std::ftell(probe);
    std::fclose(probe);
    if (mailbox->fileSize < static_cast<long>(kMailboxFileSize)) return MAILBOX_SHORT;

    mailbox->file = PlatformOpenSharedFile(path);
    if (mailbox->file == kNoFile) return MAILBOX_FAILED;
    std::uint8_t seq[2];
    PlatformSeekFile(mailbox->file, 0);
    // The event block found here is the ground for PollEvent: an event left in the file from
    // earlier is not reported as new.
    if (!PlatformReadFile(mailbox->file, seq, sizeof seq) || !ReadEventBlock(mailbox, &mailbox->event)) {
        CloseGameMailbox(mailbox);
        return MAILBOX_FAILED;
    }
    // Numbering goes on from the seq in the file. Starting from a fixed number could hit the very
    // seq the bridge saw last, and the command would pass unnoticed.
    mailbox->commandSeq = LoadU16(seq);
    return MAILBOX_OPEN;
}

void CloseGameMailbox(GameMailbox *mailbox) {
    PlatformCloseFile(mailbox->file);
    mailbox->file = kNoFile;
}

int ReadEventBlock(GameMailbox *mailbox, MailboxBlock *block) {
    PlatformSeekFile(mailbox->file, kEventBlockOffset);
    if (PlatformReadFile(mailbox->file, block, kBlockSize)) return 1;
    // The mark stays once set, through later successes too, until the mailbox is opened again.
    mailbox->failed = 1;
    return 0;
}

// Reads just the two seq bytes at first, so a poll that finds nothing new stays cheap; the whole
// block is read only after a change.
int PollEvent(GameMailbox *mailbox) {
    std::uint8_t head[2];
    PlatformSeekFile(mailbox->file, kEventBlockOffset);
    if (!PlatformReadFile(mailbox->file, head, sizeof head)) {
        mailbox->failed = 1;
        return 0;
    }
    // Kept aside because the reads below overwrite mailbox->event, and the step is counted from
    // the old seq.
    std::uint16_t before = mailbox->event.seq;
    if (LoadU16(head) == before) return 0;

    // The bridge writes its block in one piece, but a read may still meet that write half-way;
    // such a read differs from the next one, so reading goes on until two agree.
    if (!ReadEventBlock(mailbox, &mailbox->event)) return 0;
    MailboxBlock check;
    // Each round compares against the latest read, not the first. After three rounds without
    // agreement the last read is taken as it is, so a busy writer cannot hold the caller here.
    for (int tries = 0; tries < 3; ++tries) {
        if (!ReadEventBlock(mailbox, &check)) return 0;
        if (std::memcmp(&check, &mailbox->event, sizeof check) == 0) break;
        std::memcpy(&mailbox->event, &check, sizeof check);
    }
    if (mailbox->event.seq == before) return 0;
    // Taken modulo 65536, so the wrap needs no case of its own: from 65534 to 1 is a step of 3. A
    // fall from 40 to 3 gives 65499, which is above 0x8000 and so is told apart as a restart.
    std::uint16_t step = static_cast<std::uint16_t>(mailbox->event.seq - before);
    // A bridge started afresh clears the block: its seq falling back is no pile of lost events.
    if (step >= 0x8000 || mailbox->event.seq == 0) return 1;
    // From 7 to 10 gives 3: the event now in the block, and two before it that were overwritten
    // unseen.
    return step;
}

// The first command after opening goes out at once, as there is no earlier one it could replace.
// Later ones sleep only for the rest of the spacing, so time the caller has already spent counts
// towards it.
void WaitCommandSpacing(GameMailbox *mailbox) {
    if (mailbox->commandsWritten == 0) return;
    std::uint32_t since = Elapsed(mailbox->lastCommandAt, PlatformMilliseconds());
    if (since < kCommandSpacingMs) PlatformSleep(kCommandSpacingMs - since);
}

int WriteCommand(GameMailbox *mailbox, std::uint16_t code, const std::uint8_t *payload, std::uint32_t length) {
    // One static buffer serves all mailboxes, so two calls must not run at the same time.
    static std::uint8_t body[2 + kPayloadSize];
    // A longer payload is cut without an error. A shorter one leaves the bytes of earlier commands
    // standing in the file behind it.
    if (length > kPayloadSize) length = kPayloadSize;
    WaitCommandSpacing(mailbox);

    // Code and payload first, in one write; the bridge looks at them only once seq changes.
    StoreU16(body, code);
    // The test lets a command without payload pass a null pointer, which memcpy must not be given
    // even for zero bytes.
    if (length > 0) std::memcpy(body + 2, payload, length);
    std::uint32_t written = 0;
    PlatformSeekFile(mailbox->file, 2);
    // On failure the function leaves before seq is touched, so a half-written command is not
    // announced to the bridge.
    if (!PlatformWriteFile(mailbox->file, body, 2 + length, &written) || written != 2 + length) {
        mailbox->failed = 1;
        return 0;
    }
    // The bridge only asks whether seq differs from the one it saw last.
    std::uint16_t seq = static_cast<std::uint16_t>(mailbox->commandSeq + 1);
    std::uint8_t seqBytes[2];
    StoreU16(seqBytes, seq);
    PlatformSeekFile(mailbox->file, 0);
    if (!PlatformWriteFile(mailbox->file, seqBytes, sizeof seqBytes, &written) || written != sizeof seqBytes) {
        mailbox->failed = 1;
        return 0;
    }
    // Moved on only after both writes succeeded; after a failure the next call uses the same
    // number again.
    mailbox->commandSeq = seq;
    // Taken after the writes, so the spacing runs from the moment the bridge could first see the
    // command.
    mailbox->lastCommandAt = PlatformMilliseconds();
    ++mailbox->commandsWritten;
    return 1;
}

// Fills the frame with its byte positions, then lays the header over them, so the order matters.
// The counter and stamp reach up to byte 10 whatever the length, so the buffer needs at least that
// much room.
void BuildServerFrame(std::uint8_t *payload, std::uint16_t length, std::uint32_t counter, std::uint32_t now) {
    for (int i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i);
    StoreU16(payload, length);
    StoreU32(payload + kServerCounterOffset, counter);
    StoreU32(payload + kServerStampOffset, now);
}

void BuildClientFrame(std::uint8_t *payload, std::uint16_t slot, std::uint32_t counter, std::uint32_t now) {
    // The buffer must hold kClientFrameLength bytes; the fields set below replace the pattern at
    // the front.
    for (int i = 0; i < kClientFrameLength; ++i) payload[i] = static_cast<std::uint8_t>(i);
    payload[0] = 1;  // a zero here and the bridge sends nothing
    payload[1] = 0;
    payload[2] = 0;
    StoreU16(payload + kClientFrameSlotOffset, slot);
    StoreU32(payload + kClientCounterOffset, counter);
    StoreU32(payload + kClientStampOffset, now);
}

// The rate must not be zero, since FrameDue divides by it.
void StartFrames(FrameSchedule *schedule, std::uint32_t rate, std::uint32_t now) {
    schedule->rate = rate;
    schedule->start = now;
    schedule->scheduled = 0;
}

// Each due time is worked out from the start, so rounding does not add up: at rate 72, frame 5
// falls at 69 ms and frame 72 at exactly 1000 ms. The 64-bit product keeps long runs from
// overflowing. The caller has to call FrameWritten after each frame, or the same one stays due.
int FrameDue(FrameSchedule *schedule, std::uint32_t now) {
    std::uint32_t due =
        schedule->start + static_cast<std::uint32_t>(std::uint64_t{schedule->scheduled} * 1000 / schedule->rate);
    // The signed difference gives the right order across the wrap of the clock as well.
    if (static_cast<std::int32_t>(now - due) < 0) return 0;
    // At rate 72 the period is 13 ms, so a frame 14 ms late restarts the schedule. It is still due
    // now, and the next one follows a period later.
    if (now - due > 1000 / schedule->rate) StartFrames(schedule, schedule->rate, now);
    return 1;
}

const char *CommandName(std::uint16_t code) {
    switch (code) {
    case CMD_IDLE: return "IDLE";
    case CMD_SERVER_FRAME: return "SERVER_FRAME";
    case CMD_CLIENT_FRAME: return "CLIENT_FRAME";
    case CMD_SEARCH: return "SEARCH";
    case CMD_PING: return "PING";
    case CMD_CONNECT: return "CONNECT";
    case CMD_QUIT: return "QUIT";
    default: return "UNKNOWN";
    }
}

const char *EventName(std::uint16_t code) {
    switch (code) {
    case 0: return "NONE";  // a block as the bridge clears it at start
    case EVT_ADDRESSES: return "ADDRESSES";
    case EVT_SLOT_TABLE: return "SLOT_TABLE";
    case EVT_SERVER_FRAME: return "SERVER_FRAME";
    case EVT_FOUND: return "FOUND";
    case EVT_PING_OK: return "PING_OK";
    case EVT_CONNECTED: return "CONNECTED";
    default: return "UNKNOWN";
    }
}

// Octets are read as decimal, leading zeros included, so "010" is 10. The bytes are stored as they
// are read, so some may already be changed when the result is 0.
int ParseAddress(const char *text, std::uint8_t *bytes) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return 0;
        int digits = 0;
        unsigned value = 0;
        // Stops after a fourth digit, which is enough to refuse the octet and keeps value far from
        // overflowing.
        while (*text >= '0' && *text <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*text - '0');
            ++text;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return 0;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    // Refuses anything after the fourth octet, as in "1.2.3.4.5".
    return *text == 0;
}

// The caller's list must have kAddressListSize bytes. With a count of 0 it becomes an empty
// string.
std::uint32_t ListAddresses(const std::uint8_t *payload, char *list) {
    std::uint32_t count = LoadU32(payload + kAddressListCountOffset);
    if (count > kMaxReportedAddresses) count = kMaxReportedAddresses;
    std::size_t used = 0;
    list[0] = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        list[used++] = ' ';
        DottedText dotted = DottedAddress(LoadAddress(payload + AddressListEntryOffset(i)));
        std::size_t length = std::strlen(dotted.text);
        // Copies the closing zero too; the space before the next address overwrites it, so the
        // list is a complete string after each round.
        std::memcpy(list + used, dotted.text, length + 1);
        used += length;
    }
    return count;
}

int ParseNumber(const char *text, std::uint32_t least, std::uint32_t most, std::uint32_t *value) {
    if (*text == 0) return 0;
    std::uint64_t number = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return 0;
        number = number * 10 + static_cast<std::uint64_t>(*text - '0');
        // Checked at every digit, so number cannot overflow however long the text is. On failure
        // *value keeps its old content.
        if (number > most) return 0;
    }
    if (number < least) return 0;
    *value = static_cast<std::uint32_t>(number);
    return 1;
}

// For "1.25" the whole part gives 1000 and the decimals 2 * 100 + 5 * 10 = 250, together 1250 ms.
// A point needs digits on both sides: ".5" and "5." are refused.
int ParseSeconds(const char *text, std::uint32_t *milliseconds) {
    constexpr std::uint32_t kMostSeconds = 2000000;  // well inside the wrap of the clock
    std::uint32_t whole = 0;
    std::uint32_t fraction = 0;
    std::uint32_t scale = 100;
    const char *point = std::strchr(text, '.');
    char digits[16];
    if (point) {
        std::size_t length = static_cast<std::size_t>(point - text);
        if (length == 0 || length >= sizeof digits) return 0;
        std::memcpy(digits, text, length);
        digits[length] = 0;
        if (!ParseNumber(digits, 0, kMostSeconds, &whole)) return 0;
        const char *decimals = point + 1;
        if (*decimals == 0 || std::strlen(decimals) > 3) return 0;
        for (; *decimals; ++decimals, scale /= 10) {
            if (*decimals < '0' || *decimals > '9') return 0;
            fraction += static_cast<std::uint32_t>(*decimals - '0') * scale;
        }
    } else if (!ParseNumber(text, 0, kMostSeconds, &whole)) {
        return 0;
    }
    // At most 2000000 * 1000 + 999 = 2000000999, which fits in 32 bits.
    std::uint32_t total = whole * 1000 + fraction;
    if (total == 0) return 0;
    *milliseconds = total;
    return 1;
}

// --- Counting what passes ------------------------------------------------------------------

void BaselineSlotTable(SlotWatch *watch, const MailboxBlock &current) {
    // Any other event in the block says nothing about the slots, so the counts stay as they were.
    if (current.code != EVT_SLOT_TABLE) return;
    for (int slot = 0; slot < kSlotCount; ++slot)
        watch->count[slot] = LoadU16(current.payload + slot * sizeof(SlotEntry) + offsetof(SlotEntry, frameCount));
}

void TrackSlotTable(SlotWatch *watch, const std::uint8_t *payload, std::uint32_t now) {
    ++watch->tables;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const std::uint8_t *entry = payload + slot * sizeof(SlotEntry);
        // The step is taken in 16 bits: a count going from 65534 to 2 adds 4 frames. A slot with
        // an unchanged count is skipped and keeps its earlier counter and latency.
        std::uint16_t count = LoadU16(entry + offsetof(SlotEntry, frameCount));
        if (count == watch->count[slot]) continue;
        // frameCount wraps at 16 bits; the steps between tables are far smaller.
        watch->frames[slot] += static_cast<std::uint16_t>(count - watch->count[slot]);
        watch->count[slot] = count;
        const std::uint8_t *head = entry + offsetof(SlotEntry, frameHead);
        // The table keeps the head of the slot's latest frame, laid out like the client's payload,
        // so counter and stamp describe that frame only, even if several arrived since the last
        // table.
        watch->counter[slot] = LoadU32(head + kClientCounterOffset);
        watch->latency[slot] = now - LoadU32(head + kClientStampOffset);
        watch->pending[slot] = 1;
    }
}

int SlotReportDue(const SlotWatch *watch, int slot, std::uint32_t now) {
    if (!watch->pending[slot]) return 0;
    // The reported flag is needed because a reportedAt of 0 could not be told from a report made
    // at time 0. A change inside the interval stays pending and comes due once the interval has
    // passed.
    return !watch->reported[slot] || Elapsed(watch->reportedAt[slot], now) >= kReportIntervalMs;
}

void MarkSlotReported(SlotWatch *watch, int slot, std::uint32_t now) {
    watch->pending[slot] = 0;
    watch->reported[slot] = 1;
    watch->reportedAt[slot] = now;
    // The difference between frames and this value is what the next report covers.
    watch->reportedFrames[slot] = watch->frames[slot];
}

void TrackServerFrame(FrameWatch *watch, const std::uint8_t *payload, std::uint32_t now) {
    std::uint16_t length = LoadU16(payload);
    std::uint32_t counter = LoadU32(payload + kServerCounterOffset);
    // The first frame only sets the ground: compared with zeroed fields, the least length would
    // stay 0 and the counter's start could look like a gap.
    if (watch->frames == 0) {
        watch->leastLength = length;
        watch->mostLength = length;
    } else {
        if (length < watch->leastLength) watch->leastLength = length;
        if (length > watch->mostLength) watch->mostLength = length;
        std::uint32_t step = counter - watch->lastCounter;
        // From 10 to 14 the step is 4, one gap with 3 missing. A repeat gives 0, and a fall from
        // 10 to 9 gives 0xFFFFFFFF; both count as backwards.
        if (step == 0 || step >= 0x80000000u) {
            ++watch->backwards;
        } else if (step > 1) {
            ++watch->gaps;
            watch->missing += step - 1;
        }
    }
    ++watch->frames;
    watch->lastLength = length;
    // Follows the counter backwards too, so a sender that starts afresh is counted once and its
    // next frames are measured from the new value.
    watch->lastCounter = counter;
    watch->lastLatency = now - LoadU32(payload + kServerStampOffset);
}
