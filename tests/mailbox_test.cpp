// tests/mailbox_test.cpp: FDE.BIN is cleared at start-up, keeps what lies beyond its two
// blocks, and carries events with the sequence words the game relies on.
#include <sys/stat.h>

#include "tests/bridge_fixture.h"

using MailboxTest = BridgeTest;

// Replaces the file as a whole: "wb" empties it first, so its size is exactly that of the bytes
// given. A failed ASSERT here leaves just this helper, and the calling test goes on.
static void WriteRawFile(const std::vector<std::uint8_t> &bytes) {
    FILE *file = std::fopen("FDE.BIN", "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

TEST_F(MailboxTest, StaleCommandFromEarlierRunIsClearedAndNeverRuns) {
    // The size of both blocks, 4096 bytes each. The filler is not zero, so a byte that was not
    // cleared shows up.
    std::vector<std::uint8_t> stale(8192, 0xAB);
    // A block begins with its 16-bit seq, followed at offset 2 by its 16-bit code; together they
    // make the stale bytes look like a new search command.
    StoreU16(stale.data(), 7);                 // a seq the bridge has not seen
    StoreU16(stale.data() + 2, CMD_SEARCH);
    WriteRawFile(stale);
    StartWith({Ip(198, 18, 0, 1)});
    std::vector<std::uint8_t> bytes = ReadFileBytes();
    ASSERT_EQ(bytes.size(), 8192u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::vector<std::uint8_t>(8192, 0));
    // Had the command survived, one of these ticks would have picked it up and left a title or a
    // sent packet behind.
    for (int i = 0; i < 5; ++i) MailboxTick();
    EXPECT_TRUE(World.titles.empty());
    EXPECT_TRUE(World.sent.empty());
}

TEST_F(MailboxTest, TheBridgeMarksTheFileItOpensAndOnlyPastItsBlocks) {
    StartWith({Ip(198, 18, 0, 1)});
    EXPECT_EQ(World.fileMarks, std::vector<std::uint32_t>{kBridgeMarkOffset});
    static_assert(kBridgeMarkOffset >= kMailboxFileSize, "no read or write of a block meets the mark");
    EXPECT_EQ(ReadFileBytes().size(), kMailboxFileSize) << "the mark does not grow the file";
}

TEST_F(MailboxTest, OpeningClearsTheTwoBlocksAndKeepsWhatLiesPastThem) {
    struct Case {
        std::size_t before;
        std::size_t after;
    };
    for (Case c : {Case{0, 8192}, Case{100, 8192}, Case{8192, 8192}, Case{10000, 10000}}) {
        SCOPED_TRACE(c.before);
        std::vector<std::uint8_t> original(c.before);
        for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (c.before) WriteRawFile(original);
        else std::remove("FDE.BIN");
        BridgeOpen();
        CloseMailbox();
        std::vector<std::uint8_t> bytes = ReadFileBytes();
        ASSERT_EQ(bytes.size(), c.after);
        for (std::size_t i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;
        for (std::size_t i = 8192; i < c.after; ++i) ASSERT_EQ(bytes[i], original[i]) << "at " << i;
        EXPECT_TRUE(World.errorBoxes.empty());
    }
}

TEST_F(MailboxTest, UnopenableFileShowsTwoBoxesAndBridgeRunsWithoutMailbox) {
    ASSERT_EQ(mkdir("FDE.BIN", 0755), 0);  // a directory cannot be opened for writing
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    BridgeOpen();
    // Opening and clearing each fail with the same text, hence two boxes.
    EXPECT_EQ(World.errorBoxes, (std::vector<std::string>{"Error creating FDE.BIN", "Error creating FDE.BIN"}));
    ASSERT_EQ(StartBridge(), 1);
    LaunchGame();
    EXPECT_EQ(World.launched.size(), 1u);
    // Polling must cope with the missing file: no command is read, so the command block's seq
    // stays 0.
    for (int i = 0; i < 40; ++i) PollTick();
    EXPECT_EQ(CommandBlock.seq, 0);
    EXPECT_TRUE(World.titles.empty());
}

TEST_F(MailboxTest, OpeningAndClearingSayWhyTheyFailedAndShowNothing) {
    ASSERT_EQ(mkdir("FDE.BIN", 0755), 0);
    const char *failure = nullptr;
    EXPECT_EQ(OpenMailbox(&failure), 0);
    EXPECT_STREQ(failure, "Error creating FDE.BIN");
    // Set back to null, so that the second message can come from ClearMailbox alone.
    failure = nullptr;
    EXPECT_EQ(ClearMailbox(&failure), 0) << "nothing is cleared in a file that is not open";
    EXPECT_STREQ(failure, "Error creating FDE.BIN");
    EXPECT_TRUE(World.errorBoxes.empty()) << "the worker shows them";
}

TEST_F(MailboxTest, EventsCarrySequenceWordsAndLeaveUnwrittenPayloadAlone) {
    StartWith({Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)});
    ReportLocalAddresses(LocalAdapters.count, LocalAdapters.addresses);
    MailboxBlock event = FileEvent();
    EXPECT_EQ(event.seq, 0);
    EXPECT_EQ(event.code, EVT_ADDRESSES);
    // The payload starts with a 32-bit count, and the addresses follow at 4 bytes each.
    EXPECT_EQ(LoadU32(event.payload), 2u);
    EXPECT_EQ(LoadAddress(event.payload + 4), Ip(198, 18, 0, 1));
    EXPECT_EQ(LoadAddress(event.payload + 8), Ip(198, 18, 1, 1));

    SlotEntry slots[kSlotCount] = {};
    // Gives each slot a different value other than 0, so the table can be recognised in the file
    // after the next event has been written over its start.
    for (int i = 0; i < kSlotCount; ++i) slots[i].frameCount = static_cast<std::uint16_t>(0x100 + i);
    ASSERT_EQ(PostEvent(EVT_SLOT_TABLE, slots, sizeof slots), 1);
    std::uint8_t found[4];
    StoreAddress(found, Ip(198, 18, 9, 9));
    ASSERT_EQ(PostEvent(EVT_FOUND, found, sizeof found), 1);
    event = FileEvent();
    // The address event had 0 and the slot table 1, so this one carries 2.
    EXPECT_EQ(event.seq, 2);
    EXPECT_EQ(event.code, EVT_FOUND);
    EXPECT_EQ(LoadAddress(event.payload), Ip(198, 18, 9, 9));
    // The found event writes just 4 payload bytes; behind them the slot table of the event before
    // must still be there.
    EXPECT_EQ(std::memcmp(event.payload + 4, reinterpret_cast<std::uint8_t *>(slots) + 4, 320), 0);

    std::vector<std::uint8_t> before = ReadFileBytes();
    PostEvent(EVT_PING_OK);
    std::vector<std::uint8_t> after = ReadFileBytes();
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) differing += before[i] != after[i];
    EXPECT_EQ(FileEvent().code, EVT_PING_OK);
    // seq goes from 2 to 3, which changes one of its two bytes, and the code can change both of
    // its own.
    EXPECT_LE(differing, 3u) << "only seq and code may change";
    // The event block is the second one, at 4096, and its payload starts after the 4 bytes of seq
    // and code.
    for (std::size_t i = 4096 + 4; i < 8192; ++i) ASSERT_EQ(before[i], after[i]);

    // A payload longer than the block's is no event at all: nothing in the file changes.
    std::vector<std::uint8_t> tooLong(kPayloadSize + 1, 0xAB);
    EXPECT_EQ(PostEvent(EVT_SERVER_FRAME, tooLong.data(), static_cast<std::uint32_t>(tooLong.size())), 0);
    // The whole file is compared, so the refused event must not have moved seq on either.
    EXPECT_EQ(ReadFileBytes(), after);
}

TEST_F(MailboxTest, SequenceWordWrapsAfter65535) {
    StartWith({Ip(198, 18, 0, 1)});
    for (int i = 0; i < 65535; ++i) PostEvent(EVT_PING_OK);
    EXPECT_EQ(FileEvent().seq, 65535);
    // seq is a 16-bit word, so 65535 is followed by 0. That 0 is an ordinary value and is not
    // skipped.
    PostEvent(EVT_PING_OK);
    EXPECT_EQ(FileEvent().seq, 0);
}

TEST_F(MailboxTest, NoAddressesReportsCountZero) {
    BridgeOpen();
    // With a count of 0 there is still an event, so the game is told that there are no addresses
    // rather than being left without an answer.
    ReportLocalAddresses(0, LocalAdapters.addresses);
    MailboxBlock event = FileEvent();
    EXPECT_EQ(event.code, EVT_ADDRESSES);
    EXPECT_EQ(LoadU32(event.payload), 0u);
}
