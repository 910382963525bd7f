// tools/game_mode.cpp: quelmctl standing in for the game a bridge launches.
//
// The bridge starts "quelm.exe -tcpip -tcprate20  [its own options]" in its own current
// directory, where FDE.BIN is. Put under that name, quelmctl serves, joins or only watches as
// those options say and tells on standard output, one line each, what it writes into FDE.BIN
// and what it reads back:
//
//   game: start ARGS...
//   game: addresses N A.B.C.D ...
//   game: command seq=S code=C NAME [ADDRESS|slot=N|length=L]
//   game: sent frames=N                       (frames so far; at most once a second)
//   game: event seq=S code=C NAME [details]
//   game: received server_frames=N last_length=L last_counter=K     (at most once a second)
//   game: slot N count=C counter=K            (at most once a second for each slot)
//   game: idle | game: quit
//
// Options: -serve, -join, -join=ADDRESS, -rate=HZ (or the bridge's -tcprateHZ), -size=BYTES,
// -slot=N, -frames=N, -quit-after=N, -duration=SECONDS; anything else is the bridge's and is
// passed over, like a value that does not parse. A search or a connect is written up to five
// times in all before the game gives up and goes idle; -duration counts from the start.
// Without -quit-after the game runs until the bridge ends it.
#include "tools/game_mode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/game_mailbox.h"

constexpr int kJoinAttempts = 5;
constexpr std::uint32_t kQuitGraceMs = 3000;  // the bridge ends the game well before this

constexpr int ROLE_WATCH = 0;
constexpr int ROLE_SERVE = 1;
constexpr int ROLE_JOIN = 2;

constexpr int PHASE_WATCH = 0;
constexpr int PHASE_SEARCH = 1;
constexpr int PHASE_CONNECT = 2;
constexpr int PHASE_SEND = 3;
constexpr int PHASE_STOPPED = 4;   // idle written, watching on
constexpr int PHASE_QUIT = 5;      // quit written, waiting to be ended

struct GameOptions {
    int role;
    int joinAddressGiven;
    std::uint8_t joinAddress[4];
    int rateGiven;
    std::uint32_t rate;
    std::uint16_t size;
    std::uint16_t slot;
    std::uint32_t frames;       // 0: no limit
    int quitAfterGiven;
    std::uint32_t quitAfter;
    std::uint32_t durationMs;   // 0: no limit
};

struct Game {
    GameOptions options;
    GameMailbox mailbox;
    int phase;
    int attempts;               // searches or connects written so far in this phase
    std::uint32_t start;
    std::uint32_t phaseAt;      // when the latest search or connect was written
    std::uint32_t quitAt;
    std::uint8_t server[4];
    std::uint16_t frameCode;    // CMD_SERVER_FRAME or CMD_CLIENT_FRAME
    FrameSchedule schedule;
    std::uint32_t sent;
    std::uint32_t sentReported;
    std::uint32_t sentReportedAt;
    SlotWatch slots;
    FrameWatch received;
    std::uint8_t payload[kPayloadSize];
};

static Game TheGame;

static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

static int SameText(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        if (Lower(*a) != Lower(*b)) return 0;
    }
    return *a == *b;
}

// The rest of `argument` when it begins with `prefix` in any case; null otherwise.
static const char *AfterPrefix(const char *argument, const char *prefix) {
    for (; *prefix; ++prefix, ++argument) {
        if (Lower(*argument) != Lower(*prefix)) return nullptr;
    }
    return argument;
}

int IsGameInvocation(int argc, char **argv) {
    const char *base = argc > 0 && argv[0] ? argv[0] : "";
    for (const char *p = base; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    if (SameText(base, "quelm.exe") || SameText(base, "quelm")) return 1;
    for (int i = 1; i < argc; ++i) {
        if (SameText(argv[i], "-tcpip")) return 1;
    }
    return 0;
}

// Options with a value that does not parse are passed over like unknown ones.
static void ParseGameOptions(int argc, char **argv, GameOptions *options) {
    *options = GameOptions{};
    options->role = ROLE_WATCH;
    options->rate = 20;
    options->size = kServerFrameDefault;
    std::uint32_t number = 0;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        const char *value = nullptr;
        if (SameText(argument, "-serve")) {
            options->role = ROLE_SERVE;
        } else if (SameText(argument, "-join")) {
            options->role = ROLE_JOIN;
            options->joinAddressGiven = 0;
        } else if ((value = AfterPrefix(argument, "-join="))) {
            if (ParseAddress(value, options->joinAddress)) {
                options->role = ROLE_JOIN;
                options->joinAddressGiven = 1;
            }
        } else if ((value = AfterPrefix(argument, "-rate="))) {
            if (ParseNumber(value, 1, kMostRate, &number)) {
                options->rate = number;
                options->rateGiven = 1;
            }
        } else if ((value = AfterPrefix(argument, "-tcprate"))) {
            if (!options->rateGiven && ParseNumber(value, 1, kMostRate, &number)) options->rate = number;
        } else if ((value = AfterPrefix(argument, "-size="))) {
            if (ParseNumber(value, kConnectAnswerMinimum, kPayloadSize, &number))
                options->size = static_cast<std::uint16_t>(number);
        } else if ((value = AfterPrefix(argument, "-slot="))) {
            if (ParseNumber(value, 0, kSlotCount - 1, &number) || ParseNumber(value, kSlotAlias, kSlotAlias, &number))
                options->slot = static_cast<std::uint16_t>(number);
        } else if ((value = AfterPrefix(argument, "-frames="))) {
            if (ParseNumber(value, 1, 0xFFFFFFFFu, &number)) options->frames = number;
        } else if ((value = AfterPrefix(argument, "-quit-after="))) {
            if (ParseNumber(value, 0, 0xFFFFFFFFu, &number)) {
                options->quitAfter = number;
                options->quitAfterGiven = 1;
            }
        } else if ((value = AfterPrefix(argument, "-duration="))) {
            if (ParseSeconds(value, &number)) options->durationMs = number;
        }
    }
}

[[gnu::format(printf, 1, 2)]] static void Say(const char *format, ...) {
    char text[1024];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::printf("game: %s\n", text);
    std::fflush(stdout);
}

static int Command(Game *game, std::uint16_t code, const std::uint8_t *payload, std::uint32_t length,
                   const char *details, int announce) {
    if (!WriteCommand(&game->mailbox, code, payload, length)) return 0;
    if (announce) {
        Say("command seq=%u code=%u %s%s%s", game->mailbox.commandSeq, code, CommandName(code), details[0] ? " " : "",
            details);
    }
    return 1;
}

static void BeginSearch(Game *game) {
    game->phase = PHASE_SEARCH;
    ++game->attempts;
    Command(game, CMD_SEARCH, nullptr, 0, "", 1);
    game->phaseAt = PlatformMilliseconds();
}

static void BeginConnect(Game *game) {
    game->phase = PHASE_CONNECT;
    ++game->attempts;
    Command(game, CMD_CONNECT, game->server, 4, DottedAddress(LoadAddress(game->server)).text, 1);
    game->phaseAt = PlatformMilliseconds();
}

static void BeginSending(Game *game, std::uint16_t code) {
    game->phase = PHASE_SEND;
    game->frameCode = code;
    StartFrames(&game->schedule, game->options.rate, PlatformMilliseconds());
}

// Ends the run: the last count of frames, then the idle or the quit command.
static void Stop(Game *game, int quit) {
    if (game->phase == PHASE_SEND && game->sent != game->sentReported) {
        Say("sent frames=%u", game->sent);
        game->sentReported = game->sent;
    }
    if (quit) {
        Command(game, CMD_QUIT, nullptr, 0, "", 1);
        Say("quit");
        game->phase = PHASE_QUIT;
        game->quitAt = PlatformMilliseconds();
    } else {
        Command(game, CMD_IDLE, nullptr, 0, "", 1);
        Say("idle");
        game->phase = PHASE_STOPPED;
    }
}

static void SendDueFrame(Game *game, std::uint32_t now) {
    const GameOptions &options = game->options;
    if (!FrameDue(&game->schedule, now)) return;
    WaitCommandSpacing(&game->mailbox);
    std::uint32_t stamp = PlatformMilliseconds();
    std::uint32_t length = 0;
    char details[32];
    if (game->frameCode == CMD_SERVER_FRAME) {
        BuildServerFrame(game->payload, options.size, game->sent, stamp);
        length = options.size;
        std::snprintf(details, sizeof details, "length=%u", options.size);
    } else {
        BuildClientFrame(game->payload, options.slot, game->sent, stamp);
        length = kClientFrameLength;
        std::snprintf(details, sizeof details, "slot=%u", options.slot);
    }
    if (!Command(game, game->frameCode, game->payload, length, details, game->sent == 0)) return;
    FrameWritten(&game->schedule);
    if (++game->sent == 1) {
        game->sentReported = 1;
        game->sentReportedAt = now;
    }
    if (options.quitAfterGiven && game->sent >= options.quitAfter) Stop(game, 1);
    else if (options.frames != 0 && game->sent >= options.frames) Stop(game, 0);
}

static void HandleEvent(Game *game, std::uint32_t now) {
    const MailboxBlock &event = game->mailbox.event;
    switch (event.code) {
    case EVT_SERVER_FRAME:
        TrackServerFrame(&game->received, event.payload, now);
        if (game->received.frames == 1) {
            Say("event seq=%u code=%u SERVER_FRAME length=%u counter=%u latency_ms=%d", event.seq, event.code,
                game->received.lastLength, game->received.lastCounter,
                static_cast<std::int32_t>(game->received.lastLatency));
            game->received.reportedFrames = 1;
            game->received.reportedAt = now;
        }
        break;
    case EVT_SLOT_TABLE: TrackSlotTable(&game->slots, event.payload, now); break;
    case EVT_FOUND:
        Say("event seq=%u code=%u FOUND address=%s", event.seq, event.code,
            DottedAddress(LoadAddress(event.payload)).text);
        if (game->phase == PHASE_SEARCH) {
            std::memcpy(game->server, event.payload, 4);
            game->attempts = 0;
            BeginConnect(game);
        }
        break;
    case EVT_CONNECTED:
        Say("event seq=%u code=%u CONNECTED", event.seq, event.code);
        if (game->phase == PHASE_CONNECT) BeginSending(game, CMD_CLIENT_FRAME);
        break;
    case EVT_ADDRESSES: {
        char list[kAddressListSize];
        std::uint32_t count = ListAddresses(event.payload, list);
        Say("event seq=%u code=%u ADDRESSES count=%u%s", event.seq, event.code, count, list);
        break;
    }
    default: Say("event seq=%u code=%u %s", event.seq, event.code, EventName(event.code)); break;
    }
}

// The summaries kept to one a second.
static void Report(Game *game, std::uint32_t now) {
    if (game->phase == PHASE_SEND && game->sent != game->sentReported &&
        Elapsed(game->sentReportedAt, now) >= kReportIntervalMs) {
        Say("sent frames=%u", game->sent);
        game->sentReported = game->sent;
        game->sentReportedAt = now;
    }
    FrameWatch &received = game->received;
    if (received.frames != received.reportedFrames && Elapsed(received.reportedAt, now) >= kReportIntervalMs) {
        Say("received server_frames=%u last_length=%u last_counter=%u", received.frames, received.lastLength,
            received.lastCounter);
        received.reportedFrames = received.frames;
        received.reportedAt = now;
    }
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (!SlotReportDue(&game->slots, slot, now)) continue;
        Say("slot %d count=%u counter=%u", slot, game->slots.count[slot], game->slots.counter[slot]);
        MarkSlotReported(&game->slots, slot, now);
    }
}

static void SayStart(int argc, char **argv) {
    char line[900] = "start";
    std::size_t used = std::strlen(line);
    for (int i = 1; i < argc; ++i) {
        std::size_t length = std::strlen(argv[i]);
        if (used + 1 + length >= sizeof line) break;
        line[used++] = ' ';
        std::memcpy(line + used, argv[i], length + 1);
        used += length;
    }
    Say("%s", line);
}

int RunGame(int argc, char **argv) {
    Game *game = &TheGame;
    SayStart(argc, argv);
    ParseGameOptions(argc, argv, &game->options);
    const GameOptions &options = game->options;
    if (OpenGameMailbox(&game->mailbox, kMailboxFileName) != MAILBOX_OPEN) {
        std::fprintf(stderr, "game: cannot use %s here (missing, shorter than %u bytes or not readable)\n",
                     kMailboxFileName, kMailboxFileSize);
        return 3;
    }
    game->start = PlatformMilliseconds();
    game->phase = PHASE_WATCH;
    BaselineSlotTable(&game->slots, game->mailbox.event);
    // The bridge put its addresses there before starting the game: the one event read without
    // waiting for a change.
    if (game->mailbox.event.code == EVT_ADDRESSES) {
        char list[kAddressListSize];
        std::uint32_t count = ListAddresses(game->mailbox.event.payload, list);
        Say("addresses %u%s", count, list);
    }

    if (options.role == ROLE_SERVE) {
        BeginSending(game, CMD_SERVER_FRAME);
    } else if (options.role == ROLE_JOIN && options.joinAddressGiven) {
        std::memcpy(game->server, options.joinAddress, 4);
        BeginConnect(game);
    } else if (options.role == ROLE_JOIN) {
        BeginSearch(game);
    }
    if (options.quitAfterGiven && options.quitAfter == 0) Stop(game, 1);

    for (;;) {
        std::uint32_t now = PlatformMilliseconds();
        if (PollEvent(&game->mailbox)) {
            HandleEvent(game, now);
            // Handling an event may write a command (and wait out the spacing before it), which
            // stamps the phase later than `now`: read the clock again so no wait looks expired.
            now = PlatformMilliseconds();
        }
        if (game->mailbox.failed) {
            std::fprintf(stderr, "game: reading or writing %s failed\n", kMailboxFileName);
            return 3;
        }
        switch (game->phase) {
        case PHASE_SEARCH:
            if (Elapsed(game->phaseAt, now) <= kSearchTimeoutMs) break;
            if (game->attempts < kJoinAttempts) BeginSearch(game);
            else Stop(game, 0);
            break;
        case PHASE_CONNECT:
            if (Elapsed(game->phaseAt, now) <= kConnectTimeoutMs) break;
            if (game->attempts < kJoinAttempts) BeginConnect(game);
            else Stop(game, 0);
            break;
        case PHASE_SEND: SendDueFrame(game, now); break;
        case PHASE_QUIT:
            if (Elapsed(game->quitAt, now) >= kQuitGraceMs) return 0;
            break;
        default: break;
        }
        if (options.durationMs != 0 && game->phase <= PHASE_SEND && Elapsed(game->start, now) >= options.durationMs)
            Stop(game, 0);
        Report(game, now);
        PlatformSleep(kPollSleepMs);
    }
}
