// tests/fuzz/fuzz_support.cpp: the scratch directory, input reading, the fake bridge's set-up,
// scheduled datagrams and the checks both harnesses make.
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/adapters.h"
#include "roles/roles.h"
#include "tests/fake_platform.h"

namespace {
// mkdtemp writes the chosen name over the X's in place, so this must be a writable array;
// afterwards it holds the absolute path that removal uses.
char ScratchDirectory[] = "/tmp/quelm-fuzz-XXXXXX";
// True only once both mkdtemp and chdir have succeeded; until then removal does nothing, as the
// array may still hold the bare template.
bool InScratch = false;

void RemoveScratchDirectory() {
    if (!InScratch) return;
    // Only FDE.BIN is ours; anything else left there (a crash input written by libFuzzer
    // with a relative prefix) keeps the directory alive.
    std::string file = std::string(ScratchDirectory) + "/" + kMailboxFileName;
    unlink(file.c_str());
    rmdir(ScratchDirectory);
}
}  // namespace

void FuzzCheckFailed(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    RemoveScratchDirectory();  // abort skips the exit handlers
    std::abort();
}

void EnterScratchDirectory() {
    if (InScratch) return;
    if (!mkdtemp(ScratchDirectory) || chdir(ScratchDirectory) != 0) {
        std::perror("quelm fuzz: scratch directory");
        std::abort();
    }
    InScratch = true;
    std::atexit(RemoveScratchDirectory);
}

#ifndef QUELM_FUZZ_REPLAY
// The process leaves the directory it started in, but libFuzzer reads and writes the corpus
// directories, crash files and dictionaries it was given only after this: relative paths among
// the arguments are made absolute first, and crash files go to the starting directory unless an
// -artifact_prefix says otherwise.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Static because *argv points into both vectors after this function has returned.
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    char start[PATH_MAX];
    if (!getcwd(start, sizeof start)) {
        std::perror("quelm fuzz: getcwd");
        std::abort();
    }
    // An empty path stays empty, so a flag given without a value keeps its meaning instead of
    // naming the starting directory.
    auto absolute = [&](const std::string &path) {
        return path.empty() || path[0] == '/' ? path : std::string(start) + "/" + path;
    };
    bool artifactPrefixGiven = false;
    // libFuzzer insists on argv[0] staying as it was; -jobs and -fork therefore need the fuzzer
    // started by an absolute path.
    for (int i = 1; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        if (argument[0] != '-') {
            argument = absolute(argument);
        } else {
            for (const char *flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                     "-merge_control_file=", "-seed_inputs=", "-features_dir="}) {
                std::size_t length = std::strlen(flag);
                if (argument.compare(0, length, flag) != 0) continue;
                // Started in /work, "-dict=a.txt" becomes "-dict=/work/a.txt".
                argument = flag + absolute(argument.substr(length));
                if (std::strcmp(flag, "-artifact_prefix=") == 0) artifactPrefixGiven = true;
            }
        }
        texts.push_back(argument);
    }
    if (!artifactPrefixGiven) texts.push_back(std::string("-artifact_prefix=") + start + "/");
    pointers.push_back((*argv)[0]);
    // Pointers are taken only when texts is complete: a later push_back could move the strings and
    // leave earlier pointers dangling.
    for (std::string &text : texts) pointers.push_back(text.data());
    // The closing null is not counted in *argc: with two texts, pointers holds four entries and
    // *argc is 3.
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size()) + 1;
    *argv = pointers.data();
    EnterScratchDirectory();
    return 0;
}
#endif

// At the end used_ stays put, so it never passes size_ and Remaining() cannot wrap below zero.
std::uint8_t FuzzInput::U8() { return used_ < size_ ? data_[used_++] : 0; }

// Low byte first: 0x34 0x12 gives 0x1234. It is read in a statement of its own because the
// operands of | have no fixed order of evaluation.
std::uint16_t FuzzInput::U16() {
    std::uint16_t low = U8();
    return static_cast<std::uint16_t>(low | (U8() << 8));
}

std::size_t FuzzInput::Take(std::uint8_t *out, std::size_t count) {
    std::size_t n = count < Remaining() ? count : Remaining();
    if (n) std::memcpy(out, data_ + used_, n);
    used_ += n;
    return n;
}

const std::uint32_t kLocalAddresses[2] = {Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)};
const std::uint32_t kKnown = Ip(198, 18, 0, 2);
const std::uint32_t kStranger = Ip(203, 0, 113, 9);

std::uint32_t SenderAddress(unsigned choice) {
    switch (choice & 3u) {
    case 0: return kKnown;
    case 1: return kStranger;
    case 2: return 0;
    default: return kLocalAddresses[0];
    }
}

// Call EnterScratchDirectory first, since the unlink takes a relative name. More than 2 adapters
// would read past kLocalAddresses.
void StartFakeBridge(int adapters, bool fromGamePort) {
    ResetBridgeState();
    SetSendFromGamePort(fromGamePort ? 1 : 0);
    ClearSchedule();
    unlink(kMailboxFileName);
    World.hostAddresses.assign(kLocalAddresses, kLocalAddresses + adapters);
    FUZZ_CHECK(StartMailboxAndNetwork() == 1);
    FUZZ_CHECK(World.errorBoxes.empty());
    FUZZ_CHECK(LocalAdapters.count == adapters);
}

void WriteCommandBlockToFile(const MailboxBlock &block) {
    // Without O_CREAT a missing file fails the check below instead of being made here.
    int fd = open(kMailboxFileName, O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(pwrite(fd, &block, kBlockSize, 0) == static_cast<ssize_t>(kBlockSize));
    close(fd);
}

void CheckMailboxFile(const MailboxBlock &commandWritten) {
    struct stat status;
    FUZZ_CHECK(stat(kMailboxFileName, &status) == 0);
    // The read below stops after two blocks, so only this check notices a file that has grown
    // longer.
    FUZZ_CHECK(status.st_size == 2 * kBlockSize);
    int fd = open(kMailboxFileName, O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    static std::uint8_t file[2 * kBlockSize];
    FUZZ_CHECK(pread(fd, file, sizeof file, 0) == static_cast<ssize_t>(sizeof file));
    close(fd);
    FUZZ_CHECK(std::memcmp(file, &commandWritten, kBlockSize) == 0);
    FUZZ_CHECK(std::memcmp(file + kEventBlockOffset, &EventBlock, kBlockSize) == 0);
}

void CheckPeerTable() {
    for (int i = 0; i < kMaxPeers; ++i) {
        if (PeerTable[i].address == 0) continue;
        FUZZ_CHECK(PeerTable[i].adapter >= 0 && PeerTable[i].adapter < LocalAdapters.count);
        // Starting at i + 1 compares each pair once; free entries cannot match, because the
        // address at i is nonzero here.
        for (int j = i + 1; j < kMaxPeers; ++j) FUZZ_CHECK(PeerTable[j].address != PeerTable[i].address);
    }
}

// With two adapters, control byte 0x0D gives sender 1, adapter 1 and when 1; with one adapter the
// same byte gives adapter 0.
DatagramRecord ReadDatagramRecord(FuzzInput &input, int adapters) {
    constexpr std::size_t kLongestDatagram = 5000;
    DatagramRecord record;
    std::uint8_t control = input.U8();
    record.sender = control & 3u;
    record.adapter = adapters > 1 ? (control >> 2) & 1 : 0;
    record.when = control >> 3;
    // 5000 stays 5000, 5001 becomes 0 and 65535 becomes 522.
    std::size_t length = input.U16() % (kLongestDatagram + 1);
    record.bytes.resize(length);
    std::size_t got = input.Take(record.bytes.data(), length);
    for (std::size_t i = got; i < length; ++i) record.bytes[i] = FillerByte(i);
    return record;
}

namespace {
struct ScheduledDatagram {
    std::uint32_t at;
    DeliveredDatagram datagram;
    bool done;
};
std::vector<ScheduledDatagram> Pending;
std::vector<DeliveredDatagram> Arrived;
bool TimerArmed = false;

// The signed difference keeps the order across the clock's wrap, as long as the two values are
// less than 2^31 apart: now 5 and at 0xFFFFFFFB differ by 10, so the datagram is due.
bool Due(std::uint32_t at) { return static_cast<std::int32_t>(World.now - at) >= 0; }

void OnTimer() {
    // Cleared before delivering, or DeliverDue would take the timer that just fired for a waiting
    // one and never arm the next.
    TimerArmed = false;
    DeliverDue();
}
}  // namespace

void ClearSchedule() {
    Pending.clear();
    Arrived.clear();
    TimerArmed = false;
}

// Only queues; nothing arrives until DeliverDue runs. An armed timer is not moved forward, so an
// entry added later with an earlier time waits for that timer or for the next direct call.
void Schedule(std::uint32_t at, int adapter, std::uint32_t source, std::vector<std::uint8_t> bytes) {
    Pending.push_back({at, {adapter, source, std::move(bytes)}, false});
}

// One pass hands over what is due in the order it was scheduled, not by time, and finds the
// earliest of the rest. At 100, with entries for 130, 90 and 110, it delivers the second and arms
// the timer for 110.
void DeliverDue() {
    bool later = false;
    std::uint32_t next = 0;
    for (ScheduledDatagram &entry : Pending) {
        if (entry.done) continue;
        if (Due(entry.at)) {
            Deliver(entry.datagram.adapter, entry.datagram.source, entry.datagram.bytes);
            Arrived.push_back(entry.datagram);
            // Finished entries stay in Pending, marked, until ClearSchedule; the mark keeps a
            // later pass from delivering them twice.
            entry.done = true;
        } else if (!later || static_cast<std::int32_t>(entry.at - next) < 0) {
            later = true;
            next = entry.at;
        }
    }
    if (later && !TimerArmed) {
        TimerArmed = true;
        At(next, OnTimer);
    }
}

// Also true when nothing was scheduled.
bool AllDelivered() {
    for (const ScheduledDatagram &entry : Pending)
        if (!entry.done) return false;
    return true;
}

// Refers to the live list: later deliveries extend it and ClearSchedule empties it.
const std::vector<DeliveredDatagram> &Delivered() { return Arrived; }
