// tests/client_test.cpp: the client bridge: what it delivers of the server's frames, what it
// sends, and the counts its server link keeps.
#include "log/log.h"
#include "tests/roles_fixture.h"

using ClientTest = BridgeTest;

TEST_F(ClientTest, ClientDeliversTheNewestServerFrameWhateverElseTheTickReads) {
    // A tick's datagrams in the order they wait; what the game gets is the newest of them that is
    // the server's frame, or nothing when none is.
    struct Waits {
        std::uint32_t source;
        int length;
        std::uint8_t first;
    };
    struct Case {
        const char *name;
        std::vector<Waits> waiting;
        int delivered;  // byte 0 of the event, or -1 for no event
    };
    const Case cases[] = {
        {"three server frames: the third", {{kServer, 40, 0}, {kServer, 41, 1}, {kServer, 42, 2}}, 2},
        {"server frame, then a stranger's junk", {{kServer, 50, 7}, {kStranger, 40, 9}}, 7},
        {"server frame, then a stranger's frame-sized datagram", {{kServer, 50, 7}, {kStranger, 50, 9}}, 7},
        {"stranger's junk, then the server frame", {{kStranger, 40, 9}, {kServer, 50, 7}}, 7},
        {"server frame, then a short datagram of the server's", {{kServer, 50, 7}, {kServer, 39, 8}}, 7},
        {"two server frames around junk: the newer",
         {{kServer, 50, 5}, {kStranger, 40, 9}, {kServer, 50, 6}, {kStranger, 40, 9}},
         6},
        {"only a stranger's", {{kStranger, 50, 9}}, -1},
        {"only a short datagram of the server's", {{kServer, 39, 8}}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        SetServerLinkForTest(0, kServer);
        for (const Waits &w : c.waiting) Deliver(0, w.source, Bytes(w.length, w.first));
        ClientReceive();
        EXPECT_EQ(Waiting(0), 0u) << "the tick reads all that waits";
        if (c.delivered < 0) {
            EXPECT_EQ(FileEvent().seq, 0);
            EXPECT_EQ(ServerLink.framesDelivered, 0u);
        } else {
            EXPECT_EQ(FileEvent().seq, 1);
            EXPECT_EQ(FileEvent().payload[0], c.delivered);
            EXPECT_EQ(ServerLink.framesDelivered, 1u);
        }
        CloseMailbox();
    }
}

TEST_F(ClientTest, ClientReadsItsBoundATickAndTheRestWaitsForTheNext) {
    StartWith({kLocal});
    SetServerLinkForTest(0, kServer);
    for (int i = 0; i <= kClientReceiveReads; ++i) Deliver(0, kServer, Bytes(44, static_cast<std::uint8_t>(i)));
    ClientReceive();
    EXPECT_EQ(FileEvent().payload[0], kClientReceiveReads - 1) << "the last within the bound";
    EXPECT_EQ(Waiting(0), 1u);
    ClientReceive();
    EXPECT_EQ(FileEvent().payload[0], kClientReceiveReads);
    EXPECT_EQ(FileEvent().seq, 2);

    // A stranger's datagrams that fill the bound leave the server's frame for the next tick, not lost.
    for (int i = 0; i < kClientReceiveReads; ++i) Deliver(0, kStranger, Bytes(40, 9));
    Deliver(0, kServer, Bytes(44, 77));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 2);
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 3);
    EXPECT_EQ(FileEvent().payload[0], 77);
}

TEST_F(ClientTest, ClientBeforeAnyJoinDeliversNothingEvenFromAddressZero) {
    StartWith({kLocal});
    Deliver(0, 0, Bytes(64, 1));
    Deliver(0, kServer, Bytes(64, 1));
    ClientReceive();
    Deliver(0, 0, Bytes(64, 1));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 0);
}

TEST_F(ClientTest, ClientFrameLeavesOnlyWithByteZeroSetAndAWritableSocket) {
    struct Case {
        const char *name;
        std::uint8_t first;
        bool writable;
        bool sent;
    };
    for (Case c : {Case{"frame", 1, true, true}, Case{"byte 0 is 0", 0, true, false},
                   Case{"socket not writable", 1, false, false}}) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal, Ip(198, 18, 1, 1)});
        SetServerLinkForTest(1, kServer);
        World.writableFails = !c.writable;
        std::vector<std::uint8_t> frame = ClientFrame(3, 0x12);
        frame[0] = c.first;
        WriteCommand(1, CMD_CLIENT_FRAME, frame);
        ReadCommandBlock();
        DispatchCommand();
        EXPECT_EQ(World.titles, std::vector<std::string>{kTitleClient});
        EXPECT_EQ(BridgeMode, MODE_CLIENT);
        ASSERT_EQ(World.sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(World.sent[0].sendSocketAdapter, 1);
            EXPECT_EQ(World.sent[0].datagram.peer, kServer);
            EXPECT_EQ(World.sent[0].datagram.bytes, frame);
        }
        CloseMailbox();
    }
}

TEST_F(ClientTest, TheServerLinkKeepsItsCountsAndSilenceWithTheLogOff) {
    StartWith({kLocal});
    ASSERT_EQ(LogEnabled(), 0);
    SetServerLinkForTest(0, kServer);
    struct Step {
        const char *what;
        int ticks;  // of 12 ms, each with a new client frame
        bool frame; // the server's frame waits for the first of them
        std::uint32_t sent, delivered, silent;
    };
    const Step steps[] = {
        {"a frame each way", 1, true, 1, 1, 0},
        {"996 ms without the server's", 83, false, 84, 1, 0},
        {"1008 ms: silent", 1, false, 85, 1, 1},
        {"heard again", 1, true, 86, 2, 0},
    };
    std::uint16_t seq = 1;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        for (int i = 0; i < step.ticks; ++i) {
            if (step.frame && i == 0) Deliver(0, kServer, Bytes(48, 1));
            WriteCommand(seq++, CMD_CLIENT_FRAME, ClientFrame(1, 2));
            MailboxTick();
        }
        EXPECT_EQ(ServerLink.framesSent, step.sent);
        EXPECT_EQ(ServerLink.framesDelivered, step.delivered);
        EXPECT_EQ(static_cast<std::uint32_t>(ServerLink.silent), step.silent);
    }
}
