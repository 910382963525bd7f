// bench/shaper.c: a hub in user space that impairs what it forwards, for segments whose links
// must lose, duplicate, delay and reorder frames on a kernel without netem.
//
//   shaper [--seconds N] [--seed N] [--frames N] PORT...
//
// Runs in a segment's namespace; each PORT is a veth end there, attached to no bridge. Every
// frame that comes in on a port goes out on every other port, each copy on its own: dropped
// with probability LOSS, otherwise sent once more with probability DUP, and every copy held for
// DELAY ± JITTER ms (uniform) in one schedule ordered by due time, so that copies given
// different delays overtake each other. The schedule holds at most --frames copies (default and
// most 65536); a copy beyond that is dropped as an overflow. --seconds (default 3600, at most
// 7200) is an alarm that ends the process whatever happens; --seed makes the draws repeatable.
//
// Prints READY once every port is open, then reads one command a line on standard input and
// answers each with one line on standard output:
//   shape LOSS DUP DELAY JITTER   percent, percent, ms, ms (JITTER at most DELAY)  -> OK
//   clean                         all four back to zero                             -> OK
//   stats                         the counters since the start, as one JSON line
//   quit                          ends (as does the end of standard input)
// A command it cannot take is answered with a line that starts with ERROR.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bridge_constants.h"
#include "packet_ports.h"

enum {
    kMaxPorts = 32,
    kMaxCopies = 65536,
    kBatch = 64,        // frames read from one port before the others get their turn
    kFlowSlots = 1024,  // a power of two
    kMacSlots = 1024,   // a power of two
};

struct Pair {
    unsigned long long seen, dropped, duplicated, delivered, overflowed, failed;
};

// UDP datagrams to the game's port between two IPv4 addresses, of one length (so that a join
// request and a frame are told apart), counted on the copies that head for the destination: the
// port its MAC address was last seen on (or every copy of a broadcast), since the hub's other
// copies reach hosts that throw them away.
struct Flow {
    int used;
    uint32_t source, destination;  // network order
    unsigned length;               // the UDP payload's
    unsigned long long seen, dropped, duplicated, delivered;
};

struct Mac {
    int used, port;
    unsigned char address[ETH_ALEN];
};

// A frame as it came in, shared by all its copies in the schedule.
struct Frame {
    unsigned length, references;
    unsigned char data[kMaxFrame];
};

struct Copy {
    uint64_t due, order;  // order keeps copies of the same due time first in, first out
    uint32_t frame;
    int16_t in, out;
    int32_t flow;  // -1: not counted in a flow
};

static struct PacketPort ports[kMaxPorts];
static int portCount;
static struct Pair pairs[kMaxPorts][kMaxPorts];
static struct Flow flows[kFlowSlots];
static struct Mac macs[kMacSlots];
// One frame more than copies: a frame in use has a copy in the schedule, so one is always free
// to receive into.
static struct Frame frames[kMaxCopies + 1];
static uint32_t freeFrames[kMaxCopies + 1];
static uint32_t freeCount;
static struct Copy schedule[kMaxCopies];
static uint32_t scheduled, capacity = kMaxCopies;
static uint64_t nextOrder;

static double loss, duplication, delayMs, jitterMs;  // loss and duplication as probabilities
static uint64_t randomState;
static unsigned long long seed;
static uint64_t started;

// splitmix64: small, and every seed (0 too) gives a good sequence.
static uint64_t Random(void) {
    uint64_t z = (randomState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static double Uniform(void) { return (double)(Random() >> 11) / 9007199254740992.0; }

static int Chance(double probability) { return probability > 0 && Uniform() < probability; }

static uint64_t Delay(void) {
    if (delayMs <= 0 && jitterMs <= 0) return 0;
    double ms = delayMs + jitterMs * (2.0 * Uniform() - 1.0);
    return ms > 0 ? (uint64_t)(ms * 1e6) : 0;
}

// --- The schedule: a binary min-heap on (due, order) ----------------------------------------

static int Before(const struct Copy *a, const struct Copy *b) {
    return a->due != b->due ? a->due < b->due : a->order < b->order;
}

static void Push(struct Copy copy) {
    uint32_t at = scheduled++;
    while (at > 0) {
        uint32_t parent = (at - 1) / 2;
        if (!Before(&copy, &schedule[parent])) break;
        schedule[at] = schedule[parent];
        at = parent;
    }
    schedule[at] = copy;
}

static struct Copy Pop(void) {
    struct Copy top = schedule[0], last = schedule[--scheduled];
    uint32_t at = 0;
    for (;;) {
        uint32_t child = 2 * at + 1;
        if (child >= scheduled) break;
        if (child + 1 < scheduled && Before(&schedule[child + 1], &schedule[child])) ++child;
        if (!Before(&schedule[child], &last)) break;
        schedule[at] = schedule[child];
        at = child;
    }
    if (scheduled > 0) schedule[at] = last;
    return top;
}

// --- What a frame is -------------------------------------------------------------------------

static uint32_t Hash(const unsigned char *bytes, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

static void Learn(const unsigned char *address, int port) {
    uint32_t slot = Hash(address, ETH_ALEN) & (kMacSlots - 1);
    for (int probe = 0; probe < kMacSlots; ++probe, slot = (slot + 1) & (kMacSlots - 1)) {
        struct Mac *mac = &macs[slot];
        if (!mac->used || memcmp(mac->address, address, ETH_ALEN) == 0) {
            mac->used = 1;
            mac->port = port;
            memcpy(mac->address, address, ETH_ALEN);
            return;
        }
    }
}

// The port behind a unicast MAC address; -1 for a group address or one never seen.
static int PortOf(const unsigned char *address) {
    if (address[0] & 1) return -1;
    uint32_t slot = Hash(address, ETH_ALEN) & (kMacSlots - 1);
    for (int probe = 0; probe < kMacSlots; ++probe, slot = (slot + 1) & (kMacSlots - 1)) {
        if (!macs[slot].used) return -1;
        if (memcmp(macs[slot].address, address, ETH_ALEN) == 0) return macs[slot].port;
    }
    return -1;
}

// The flow of a UDP datagram to the game's port in an untagged IPv4 frame (its first fragment),
// or -1.
static int FlowOf(const unsigned char *frame, unsigned length) {
    if (length < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) return -1;
    const unsigned char *ip = frame + 14;
    unsigned headerSize = (ip[0] & 0x0Fu) * 4;
    if ((ip[0] >> 4) != 4 || headerSize < 20 || ip[9] != 17 || ((ip[6] & 0x1F) | ip[7]) != 0) return -1;
    if (length < 14 + headerSize + 8) return -1;
    const unsigned char *udp = ip + headerSize;
    if (((unsigned)udp[2] << 8 | udp[3]) != GAME_PORT) return -1;
    uint32_t addresses[2];
    memcpy(addresses, ip + 12, 8);
    unsigned udpLength = (unsigned)udp[4] << 8 | udp[5];
    unsigned payload = udpLength >= 8 ? udpLength - 8 : 0;
    uint32_t slot = (Hash(ip + 12, 8) ^ payload * 2654435761u) & (kFlowSlots - 1);
    for (int probe = 0; probe < kFlowSlots; ++probe, slot = (slot + 1) & (kFlowSlots - 1)) {
        struct Flow *flow = &flows[slot];
        if (!flow->used) {
            flow->used = 1;
            flow->source = addresses[0];
            flow->destination = addresses[1];
            flow->length = payload;
            return (int)slot;
        }
        if (flow->source == addresses[0] && flow->destination == addresses[1] && flow->length == payload)
            return (int)slot;
    }
    return -1;
}

// --- Forwarding --------------------------------------------------------------------------------

static void Forward(int in, uint32_t index, uint64_t now) {
    struct Frame *frame = &frames[index];
    Learn(frame->data + ETH_ALEN, in);
    int flow = FlowOf(frame->data, frame->length);
    int toward = flow >= 0 ? PortOf(frame->data) : -1;
    for (int out = 0; out < portCount; ++out) {
        if (out == in) continue;
        struct Pair *pair = &pairs[in][out];
        struct Flow *counted = flow >= 0 && (toward < 0 || toward == out) ? &flows[flow] : NULL;
        ++pair->seen;
        if (counted) ++counted->seen;
        if (Chance(loss)) {
            ++pair->dropped;
            if (counted) ++counted->dropped;
            continue;
        }
        int copies = 1;
        if (Chance(duplication)) {
            copies = 2;
            ++pair->duplicated;
            if (counted) ++counted->duplicated;
        }
        for (int c = 0; c < copies; ++c) {
            if (scheduled >= capacity) {
                ++pair->overflowed;
                continue;
            }
            struct Copy copy = {now + Delay(), nextOrder++, index, (int16_t)in, (int16_t)out,
                                counted ? flow : -1};
            Push(copy);
            ++frame->references;
        }
    }
    if (frame->references > 0) --freeCount;  // it is freeFrames[freeCount - 1], received into
}

static void Receive(int in, uint64_t now) {
    for (int n = 0; n < kBatch; ++n) {
        uint32_t index = freeFrames[freeCount - 1];
        struct Frame *frame = &frames[index];
        int length = PacketReceive(&ports[in], frame->data);
        if (length < 0) return;
        if (length == 0) continue;
        frame->length = (unsigned)length;
        frame->references = 0;
        Forward(in, index, now);
    }
}

static void SendDue(uint64_t now) {
    while (scheduled > 0 && schedule[0].due <= now) {
        struct Copy copy = Pop();
        struct Frame *frame = &frames[copy.frame];
        struct Pair *pair = &pairs[copy.in][copy.out];
        if (PacketSend(&ports[copy.out], frame->data, frame->length)) {
            ++pair->delivered;
            if (copy.flow >= 0) ++flows[copy.flow].delivered;
        } else {
            ++pair->failed;
        }
        if (--frame->references == 0) freeFrames[freeCount++] = copy.frame;
    }
}

// --- Commands ------------------------------------------------------------------------------

static void PrintStats(uint64_t now) {
    for (int i = 0; i < portCount; ++i) PacketReadDrops(&ports[i]);
    printf("{\"seconds\":%.3f,\"seed\":%llu,\"shape\":{\"loss\":%g,\"dup\":%g,\"delay\":%g,\"jitter\":%g},"
           "\"queued\":%u,\"ports\":[",
           (double)(now - started) / 1e9, seed, loss * 100, duplication * 100, delayMs, jitterMs, scheduled);
    for (int i = 0; i < portCount; ++i)
        printf("%s{\"name\":\"%s\",\"received\":%llu,\"oversize\":%llu,\"rxdrops\":%llu}", i ? "," : "",
               ports[i].name, ports[i].received, ports[i].oversize, ports[i].rxdrops);
    printf("],\"pairs\":[");
    const char *comma = "";
    for (int in = 0; in < portCount; ++in) {
        for (int out = 0; out < portCount; ++out) {
            if (in == out) continue;
            const struct Pair *p = &pairs[in][out];
            printf("%s{\"in\":\"%s\",\"out\":\"%s\",\"seen\":%llu,\"dropped\":%llu,\"duplicated\":%llu,"
                   "\"delivered\":%llu,\"overflowed\":%llu,\"failed\":%llu}",
                   comma, ports[in].name, ports[out].name, p->seen, p->dropped, p->duplicated, p->delivered,
                   p->overflowed, p->failed);
            comma = ",";
        }
    }
    printf("],\"udp\":[");
    comma = "";
    for (int i = 0; i < kFlowSlots; ++i) {
        const struct Flow *f = &flows[i];
        if (!f->used) continue;
        char source[INET_ADDRSTRLEN], destination[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &f->source, source, sizeof source);
        inet_ntop(AF_INET, &f->destination, destination, sizeof destination);
        printf("%s{\"src\":\"%s\",\"dst\":\"%s\",\"length\":%u,\"seen\":%llu,\"dropped\":%llu,"
               "\"duplicated\":%llu,\"delivered\":%llu}",
               comma, source, destination, f->length, f->seen, f->dropped, f->duplicated, f->delivered);
        comma = ",";
    }
    printf("]}\n");
}

// Carries out one command line; returns 0 for quit.
static int Command(char *line, uint64_t now) {
    char word[16] = "", extra[2];
    double l, d, dl, j;
    if (sscanf(line, "%15s", word) != 1) return 1;
    if (strcmp(word, "quit") == 0) return 0;
    if (strcmp(word, "stats") == 0) {
        PrintStats(now);
    } else if (strcmp(word, "clean") == 0) {
        loss = duplication = delayMs = jitterMs = 0;
        printf("OK\n");
    } else if (strcmp(word, "shape") == 0) {
        if (sscanf(line, "%*s %lf %lf %lf %lf %1s", &l, &d, &dl, &j, extra) != 4 || !(l >= 0 && l <= 100) ||
            !(d >= 0 && d <= 100) || !(dl >= 0 && dl <= 60000) || !(j >= 0 && j <= dl)) {
            printf("ERROR shape LOSS DUP DELAY JITTER: percents 0-100, 0 <= JITTER <= DELAY <= 60000 ms\n");
        } else {
            loss = l / 100;
            duplication = d / 100;
            delayMs = dl;
            jitterMs = j;
            printf("OK\n");
        }
    } else {
        printf("ERROR unknown command %s\n", word);
    }
    fflush(stdout);
    return 1;
}

// Carries out the whole lines standard input holds; returns 0 at its end or quit.
static int ReadCommands(uint64_t now) {
    if (!ReadLines()) return 0;
    for (char *line; (line = NextLine()) != NULL;)
        if (!Command(line, now)) return 0;
    return 1;
}

int main(int argc, char **argv) {
    unsigned long long seconds = 3600, frameCount = kMaxCopies;
    seed = (unsigned long long)time(NULL) ^ ((unsigned long long)getpid() << 32);
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        int ok = strcmp(argv[i], "--seconds") == 0   ? Number(argv[i + 1], 7200, &seconds) && seconds > 0
                 : strcmp(argv[i], "--seed") == 0   ? Number(argv[i + 1], ~0ull, &seed)
                 : strcmp(argv[i], "--frames") == 0 ? Number(argv[i + 1], kMaxCopies, &frameCount) && frameCount > 0
                                                    : 0;
        if (!ok) {
            fprintf(stderr, "shaper: bad %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    if (i >= argc || argc - i > kMaxPorts) {
        fprintf(stderr, "usage: shaper [--seconds N<=7200] [--seed N] [--frames N<=%d] PORT... (at most %d)\n",
                kMaxCopies, kMaxPorts);
        return 2;
    }
    alarm((unsigned)seconds);
    randomState = seed;
    capacity = (uint32_t)frameCount;
    for (uint32_t f = 0; f <= kMaxCopies; ++f) freeFrames[f] = kMaxCopies - f;  // frame 0 first
    freeCount = kMaxCopies + 1;

    for (; i < argc; ++i) {
        struct PacketPort *port = &ports[portCount++];
        port->name = argv[i];
        if (PacketOpen(port, "shaper", 1, NULL) < 0) return 1;
    }
    struct pollfd waits[kMaxPorts + 1];
    waits[0] = (struct pollfd){STDIN_FILENO, POLLIN, 0};
    started = Ready();

    for (;;) {
        uint64_t now = Now();
        SendDue(now);
        struct timespec wait, *timeout = NULL;  // nothing scheduled: a frame or a command wakes it
        if (scheduled > 0) {
            uint64_t left = schedule[0].due > now ? schedule[0].due - now : 0;
            wait.tv_sec = (time_t)(left / 1000000000u);
            wait.tv_nsec = (long)(left % 1000000000u);
            timeout = &wait;
        }
        for (int p = 0; p < portCount; ++p) waits[p + 1] = (struct pollfd){ports[p].fd, POLLIN, 0};
        if (ppoll(waits, (nfds_t)portCount + 1, timeout, NULL) < 0) {
            if (errno == EINTR) continue;
            perror("shaper: poll");
            return 1;
        }
        now = Now();
        for (int p = 0; p < portCount; ++p)
            if (waits[p + 1].revents) Receive(p, now);
        if (waits[0].revents && !ReadCommands(now)) break;
    }
    return 0;
}
