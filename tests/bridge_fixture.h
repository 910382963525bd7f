// tests/bridge_fixture.h: a bridge on the fake platform, in a fresh directory of its own, with
// helpers that play the game's side of FDE.BIN.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/worker.h"
#include "mailbox/mailbox.h"
#include "net/adapters.h"
#include "net/datagrams.h"
#include "roles/roles.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "tests/fake_platform.h"

// quelmudp.ini in the test's directory, holding `text`.
inline void WriteSettings(const std::string &text) {
    std::ofstream file(kSettingsFileName, std::ios::binary);
    file << text;
}

// What the router thread hands the worker, as the platform would fill it.
inline RouterOutcome Outcome(int result, const char *publicAddress = "", const char *holder = "",
                             const char *reason = "") {
    RouterOutcome outcome{};
    outcome.result = result;
    std::snprintf(outcome.publicAddress, sizeof outcome.publicAddress, "%s", publicAddress);
    std::snprintf(outcome.holder, sizeof outcome.holder, "%s", holder);
    std::snprintf(outcome.reason, sizeof outcome.reason, "%s", reason);
    return outcome;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quelm-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        ASSERT_EQ(chdir(directory.c_str()), 0);
        ResetBridgeState();
    }
    void TearDown() override {
        ResetBridgeState();
        ASSERT_EQ(chdir("/"), 0);
        std::string command = "rm -rf " + directory;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Opens the mailbox and brings up `addresses` as the bridge's adapters.
    void StartWith(const std::vector<std::uint32_t> &addresses) {
        World.hostAddresses = addresses;
        ASSERT_EQ(StartMailboxAndNetwork(), addresses.empty() ? 0 : 1);
    }

    // The game's side: payload and code first, then the sequence word.
    static void WriteCommand(std::uint16_t seq, std::uint16_t code, const std::vector<std::uint8_t> &payload = {}) {
        FILE *file = std::fopen("FDE.BIN", "r+b");
        ASSERT_NE(file, nullptr);
        std::uint8_t header[4];
        StoreU16(header, seq);
        StoreU16(header + 2, code);
        std::fseek(file, 2, SEEK_SET);
        std::fwrite(header + 2, 1, 2, file);
        if (!payload.empty()) std::fwrite(payload.data(), 1, payload.size(), file);
        std::fseek(file, 0, SEEK_SET);
        std::fwrite(header, 1, 2, file);
        std::fclose(file);
    }

    static std::vector<std::uint8_t> ReadFileBytes() {
        std::vector<std::uint8_t> bytes;
        FILE *file = std::fopen("FDE.BIN", "rb");
        if (!file) return bytes;
        std::uint8_t chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(file);
        return bytes;
    }

    // The event block as it stands in the file.
    static MailboxBlock FileEvent() {
        MailboxBlock block{};
        std::vector<std::uint8_t> bytes = ReadFileBytes();
        if (bytes.size() >= kMailboxFileSize) std::memcpy(&block, bytes.data() + kEventBlockOffset, sizeof block);
        return block;
    }

    static std::vector<std::uint8_t> Address(std::uint32_t address) {
        std::vector<std::uint8_t> bytes(4);
        StoreAddress(bytes.data(), address);
        return bytes;
    }

    // A tick that reads the mailbox (the address check is pushed out of the way).
    static void MailboxTick() {
        SetTicksSinceAddressCheck(0);
        PollTick();
    }

    static std::vector<std::uint8_t> ClientFrame(std::uint16_t slot, std::uint8_t fill) {
        std::vector<std::uint8_t> frame(64, fill);
        frame[0] = 1;
        StoreU16(frame.data() + 3, slot);
        return frame;
    }

    std::string directory;
};
