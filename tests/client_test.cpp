// tests/client_test.cpp: the client bridge: what it delivers of the server's frames, what it
// sends, and the counts its server link keeps.
#include "log/log.h"
#include "tests/roles_fixture.h"

using ClientTest = BridgeTest;

TEST_F(ClientTest, ClientDeliversOnlyTheLastOfUpToFortyReads) {
    StartWith({kLocal});
    SetServerLinkForTest(0, kServer);
    for (int i = 0; i < 3; ++i) Deliver(0, kServer, Bytes(40 + i, static_cast<std::uint8_t>(i)));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 1);
    EXPECT_EQ(FileEvent().payload[0], 2) << "the third of three";

    Deliver(0, kServer, Bytes(50, 7));
    Deliver(0, kServer, Bytes(39, 8));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 1) << "a short datagram read last delivers nothing";

    Deliver(0, kServer, Bytes(50, 7));
    Deliver(0, kStranger, Bytes(50, 9));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 1) << "a stranger's datagram read last delivers nothing";

    for (int i = 0; i < 41; ++i) Deliver(0, kServer, Bytes(44, static_cast<std::uint8_t>(i)));
    ClientReceive();
    EXPECT_EQ(FileEvent().payload[0], 39) << "the fortieth";
    EXPECT_EQ(Waiting(0), 1u);
    ClientReceive();
    EXPECT_EQ(FileEvent().payload[0], 40);
    EXPECT_EQ(FileEvent().seq, 3);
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
