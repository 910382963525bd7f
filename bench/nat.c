// bench/nat.c: a home router in user space that translates UDP between one home network and the
// lab's internet segment, as the routers players sit behind do, and counts what it refuses.
//
//   nat [--seconds N] [--kind home|symmetric] [--idle S] [--forward PORT=ADDRESS]...
//       INSIDE_PORT INSIDE_ADDRESS OUTSIDE_PORT OUTSIDE_ADDRESS
//
// Runs in a router's namespace between two veth ends that carry no address of the kernel's: the
// kernel there (forwarding off) neither answers ARP nor routes nor sends ICMP, so every frame is
// this program's. INSIDE_ADDRESS is the router's on the home network (the home hosts' gateway),
// OUTSIDE_ADDRESS its public one on the internet segment; each network is the /24 of its
// address. It answers ARP for its two addresses, learns its neighbours' MAC addresses from ARP
// (and asks for one it needs, holding the frame until the answer comes or three asks in three
// seconds went unanswered), and forwards IPv4 UDP only, translated: outbound, from a home host
// to an address on the internet segment, the source becomes OUTSIDE_ADDRESS and a port of the
// mapping; inbound, to OUTSIDE_ADDRESS and a mapped port from a permitted source, the
// destination becomes the home host's address and port. Both checksums are updated for the
// change (RFC 1624), a UDP checksum of 0 (none) stays 0, and the TTL drops by one.
//
//   --kind home       (default) the common home router: a home endpoint (address, port) keeps
//                     one mapping whatever it sends to, on the outside port equal to its own when
//                     that is free, else another; a datagram gets in only from an address and
//                     port the home endpoint has sent to (as Linux's conntrack filters).
//   --kind symmetric  each new (home endpoint, destination endpoint) gets a mapping of its own on
//                     a new outside port, which lets in only that destination.
//   --idle S          a mapping that no datagram used for S seconds (default 30) expires.
//   --forward P=A     (at most 8) a datagram to OUTSIDE_ADDRESS:P, from anyone, goes to A:P in
//                     the home; one from A:P goes out from OUTSIDE_ADDRESS:P. P is no mapping's.
//   --seconds N       (default 3600, at most 7200) an alarm that ends the process whatever happens.
//
// Anything else that comes to its MAC address (or the broadcast one) is dropped and counted.
// `stats` gives, for each direction ("outbound" from the home, "inbound" to it), what it
// "translated" (and sent), what it "refused" ("no_mapping": to an outside port nobody holds;
// "filtered": from a source the mapping does not let in) and what it "dropped", with the reason
// ("not_ipv4", "not_udp", "broadcast", "malformed", "fragment", "ttl", "unroutable": for no
// address it translates to, "no_port": no outside port or mapping free, "unresolved": its next
// hop never answered ARP); the mappings "created", "expired" and "current"; each forward's
// datagrams; and for each port the frames "received", and "ignored" for being another MAC
// address's (the internet's hub copies every host's frames to every port).
// Prints READY once both ports are open, then reads one command a line on standard input and
// answers each with one line on standard output:
//   stats       the counters since the start, as one JSON line
//   mappings    the mappings that live, as one JSON line
//   quit        ends (as does the end of standard input)
// A command it cannot take is answered with a line that starts with ERROR.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "packet_ports.h"

enum {
    kInside = 0,
    kOutside = 1,
    kBatch = 64,          // frames read from one port before the other gets its turn
    kMappings = 1024,
    kPermits = 16,        // destinations a home endpoint may hear back from; the oldest gives way
    kForwards = 8,
    kPending = 64,        // frames waiting for an ARP answer
    kAsks = 3,            // ARP requests for one frame, a second apart, before it is dropped
    kPoolLow = 40000,     // outside ports given where the home endpoint's own is taken
    kPoolHigh = 60999,
};

static const unsigned char kBroadcast[ETH_ALEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Port {
    struct PacketPort link;  // its received, oversize and rxdrops counted there
    unsigned char mac[ETH_ALEN];
    uint32_t address;                       // network order; its network is the /24 of it
    unsigned char neighbours[256][ETH_ALEN];  // by the last byte of the neighbour's address
    unsigned char known[256];
    unsigned long long ignored, failed;
};

// What became of the datagrams and frames of one direction (outbound: from the home).
struct Direction {
    unsigned long long translated;             // sent on, translated
    unsigned long long noMapping, filtered;    // refused: inbound only
    unsigned long long notIpv4, notUdp, broadcast, malformed, fragment, ttl, unroutable, noPort, unresolved;
};

struct Endpoint {
    uint32_t address;  // network order
    uint16_t port;
};

struct Mapping {
    int used;
    struct Endpoint inside;
    uint16_t outsidePort;
    int permitCount, nextPermit;  // nextPermit: the one a new destination replaces once all are taken
    struct Endpoint permits[kPermits];
    uint64_t lastUsed;
};

struct Forward {
    uint16_t port;
    uint32_t address;
    unsigned long long inbound, outbound;
};

struct Pending {
    int used, port, asks;
    struct Direction *direction;
    uint32_t target;  // the neighbour whose MAC address the frame waits for
    uint64_t nextAsk;
    unsigned length;
    unsigned char data[kMaxFrame];
};

static struct Port ports[2];
static struct Direction outbound, inbound;
static struct Mapping mappings[kMappings];
// Who holds each outside port: 0 nobody, n > 0 mappings[n - 1], n < 0 forwards[-n - 1].
static int32_t owners[65536];
static struct Forward forwards[kForwards];
static int forwardCount;
static struct Pending pending[kPending];
static int pendingCount;
static unsigned long long created, expired, current, arpAnswered, arpAsked;
static int symmetric;
static uint64_t idleNs = 30000000000ull;
static unsigned nextPoolPort = kPoolLow;
static uint64_t started;

static unsigned Get16(const unsigned char *at) { return (unsigned)at[0] << 8 | at[1]; }

static void Put16(unsigned char *at, unsigned value) {
    at[0] = (unsigned char)(value >> 8);
    at[1] = (unsigned char)value;
}

static int SameNetwork(uint32_t a, uint32_t b) { return (ntohl(a) >> 8) == (ntohl(b) >> 8); }

static unsigned HostByte(uint32_t address) { return ntohl(address) & 0xFF; }

// The Internet checksum at `at` after the 16-bit word `old` it covers became `now` (RFC 1624,
// equation 3), so that a datagram damaged on its way stays damaged.
static void Adjust(unsigned char *at, unsigned old, unsigned now) {
    uint32_t sum = (~Get16(at) & 0xFFFFu) + (~old & 0xFFFFu) + now;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Put16(at, ~sum & 0xFFFFu);
}

static void AdjustAddress(unsigned char *at, uint32_t old, uint32_t now) {
    Adjust(at, ntohl(old) >> 16, ntohl(now) >> 16);
    Adjust(at, ntohl(old) & 0xFFFF, ntohl(now) & 0xFFFF);
}

// --- Sending, and ARP --------------------------------------------------------------------------

static int Send(int port, const unsigned char *frame, unsigned length) {
    if (PacketSend(&ports[port].link, frame, length)) return 1;
    ++ports[port].failed;
    return 0;
}

static void SendArp(int port, unsigned operation, const unsigned char *toMac, uint32_t toAddress) {
    unsigned char frame[ETH_HLEN + 28];
    const struct Port *p = &ports[port];
    memcpy(frame, operation == 1 ? kBroadcast : toMac, ETH_ALEN);
    memcpy(frame + ETH_ALEN, p->mac, ETH_ALEN);
    Put16(frame + 12, ETH_P_ARP);
    unsigned char *arp = frame + ETH_HLEN;
    Put16(arp, 1);  // Ethernet
    Put16(arp + 2, ETH_P_IP);
    arp[4] = ETH_ALEN;
    arp[5] = 4;
    Put16(arp + 6, operation);
    memcpy(arp + 8, p->mac, ETH_ALEN);
    memcpy(arp + 14, &p->address, 4);
    if (operation == 1)
        memset(arp + 18, 0, ETH_ALEN);
    else
        memcpy(arp + 18, toMac, ETH_ALEN);
    memcpy(arp + 24, &toAddress, 4);
    if (Send(port, frame, sizeof frame)) {
        if (operation == 1)
            ++arpAsked;
        else
            ++arpAnswered;
    }
}

// Sends a translated frame to `target` (the next hop) on `port`, now if its MAC address is
// known, else once an ARP answer brings it.
static void Deliver(int port, uint32_t target, unsigned char *frame, unsigned length, struct Direction *direction,
                    uint64_t now) {
    struct Port *p = &ports[port];
    unsigned host = HostByte(target);
    memcpy(frame + ETH_ALEN, p->mac, ETH_ALEN);
    if (p->known[host]) {
        memcpy(frame, p->neighbours[host], ETH_ALEN);
        if (Send(port, frame, length)) ++direction->translated;
        return;
    }
    if (pendingCount == kPending) {
        ++direction->unresolved;
        return;
    }
    int asked = 0;
    for (int i = 0; i < kPending; ++i)
        asked |= pending[i].used && pending[i].port == port && pending[i].target == target;
    for (int i = 0; i < kPending; ++i) {
        struct Pending *wait = &pending[i];
        if (wait->used) continue;
        *wait = (struct Pending){1, port, asked ? 0 : 1, direction, target, now + 1000000000u, length, {0}};
        memcpy(wait->data, frame, length);
        ++pendingCount;
        break;
    }
    if (!asked) SendArp(port, 1, NULL, target);
}

// Sends what waited for `address` on `port`, now that its MAC address is known.
static void Resolved(int port, uint32_t address) {
    for (int i = 0; i < kPending && pendingCount > 0; ++i) {
        struct Pending *wait = &pending[i];
        if (!wait->used || wait->port != port || wait->target != address) continue;
        memcpy(wait->data, ports[port].neighbours[HostByte(address)], ETH_ALEN);
        if (Send(port, wait->data, wait->length)) ++wait->direction->translated;
        wait->used = 0;
        --pendingCount;
    }
}

// Asks again for the neighbours that frames still wait for, and drops the frames of those that
// never answered.
static void AskAgain(uint64_t now) {
    for (int i = 0; i < kPending && pendingCount > 0; ++i) {
        struct Pending *wait = &pending[i];
        if (!wait->used || wait->nextAsk > now) continue;
        if (wait->asks >= kAsks) {
            ++wait->direction->unresolved;
            wait->used = 0;
            --pendingCount;
            continue;
        }
        int asked = 0;  // one request for all the frames that wait for one neighbour
        for (int j = 0; j < i; ++j) asked |= pending[j].used && pending[j].port == wait->port &&
                                             pending[j].target == wait->target && pending[j].nextAsk > now;
        if (!asked) SendArp(wait->port, 1, NULL, wait->target);
        ++wait->asks;
        wait->nextAsk = now + 1000000000u;
    }
}

static void TakeArp(int port, const unsigned char *frame, unsigned length) {
    struct Port *p = &ports[port];
    if (length < ETH_HLEN + 28) return;
    const unsigned char *arp = frame + ETH_HLEN;
    if (Get16(arp) != 1 || Get16(arp + 2) != ETH_P_IP || arp[4] != ETH_ALEN || arp[5] != 4) return;
    uint32_t sender, target;
    memcpy(&sender, arp + 14, 4);
    memcpy(&target, arp + 24, 4);
    unsigned operation = Get16(arp + 6);
    if (sender != 0 && sender != p->address && SameNetwork(sender, p->address) && !(arp[8] & 1)) {
        unsigned host = HostByte(sender);
        memcpy(p->neighbours[host], arp + 8, ETH_ALEN);
        p->known[host] = 1;
        Resolved(port, sender);
    }
    if (operation == 1 && target == p->address) SendArp(port, 2, arp + 8, sender);
}

// --- Mappings ----------------------------------------------------------------------------------

static int SameEndpoint(struct Endpoint a, struct Endpoint b) { return a.address == b.address && a.port == b.port; }

static int Permitted(const struct Mapping *mapping, struct Endpoint remote) {
    for (int i = 0; i < mapping->permitCount; ++i)
        if (SameEndpoint(mapping->permits[i], remote)) return 1;
    return 0;
}

static void Permit(struct Mapping *mapping, struct Endpoint remote) {
    if (Permitted(mapping, remote)) return;
    if (mapping->permitCount < kPermits) {
        mapping->permits[mapping->permitCount++] = remote;
    } else {
        mapping->permits[mapping->nextPermit] = remote;
        mapping->nextPermit = (mapping->nextPermit + 1) % kPermits;
    }
}

// A free outside port: the home endpoint's own where it may keep it, else the pool's next free
// one; 0 when none is.
static uint16_t OutsidePort(uint16_t insidePort) {
    if (!symmetric && owners[insidePort] == 0) return insidePort;
    for (unsigned tries = 0; tries <= kPoolHigh - kPoolLow; ++tries) {
        unsigned port = nextPoolPort;
        nextPoolPort = nextPoolPort == kPoolHigh ? kPoolLow : nextPoolPort + 1;
        if (owners[port] == 0) return (uint16_t)port;
    }
    return 0;
}

// The mapping that carries `inside` to `remote`, made if there is none; NULL when no outside
// port or no slot is free.
static struct Mapping *MappingFor(struct Endpoint inside, struct Endpoint remote, uint64_t now) {
    struct Mapping *slot = NULL;
    for (int i = 0; i < kMappings; ++i) {
        struct Mapping *mapping = &mappings[i];
        if (!mapping->used) {
            if (!slot) slot = mapping;
            continue;
        }
        if (SameEndpoint(mapping->inside, inside) && (!symmetric || SameEndpoint(mapping->permits[0], remote)))
            return mapping;
    }
    uint16_t port = slot ? OutsidePort(inside.port) : 0;
    if (port == 0) return NULL;
    *slot = (struct Mapping){.used = 1, .inside = inside, .outsidePort = port, .lastUsed = now};
    owners[port] = (int32_t)(slot - mappings) + 1;
    ++created;
    ++current;
    return slot;
}

static void Expire(uint64_t now) {
    for (int i = 0; i < kMappings && current > 0; ++i) {
        struct Mapping *mapping = &mappings[i];
        if (!mapping->used || now - mapping->lastUsed < idleNs) continue;
        owners[mapping->outsidePort] = 0;
        mapping->used = 0;
        ++expired;
        --current;
    }
}

// --- Translation -------------------------------------------------------------------------------

// The UDP datagram of an IPv4 frame, checked; 0 with the reason counted in `direction` when it
// is not one this router translates.
static int Datagram(unsigned char *frame, unsigned length, struct Direction *direction, unsigned char **ip,
                    unsigned char **udp) {
    if (length < ETH_HLEN + 20) {
        ++direction->malformed;
        return 0;
    }
    *ip = frame + ETH_HLEN;
    unsigned headerSize = ((*ip)[0] & 0x0Fu) * 4, total = Get16(*ip + 2);
    if (((*ip)[0] >> 4) != 4 || headerSize < 20 || total < headerSize || ETH_HLEN + total > length) {
        ++direction->malformed;
        return 0;
    }
    if ((*ip)[9] != 17) {
        ++direction->notUdp;
        return 0;
    }
    if ((Get16(*ip + 6) & 0x3FFF) != 0) {  // more fragments, or an offset: no whole UDP header
        ++direction->fragment;
        return 0;
    }
    *udp = *ip + headerSize;
    unsigned udpLength = total - headerSize >= 8 ? Get16(*udp + 4) : 0;
    if (udpLength < 8 || udpLength > total - headerSize) {
        ++direction->malformed;
        return 0;
    }
    if ((*ip)[8] <= 1) {
        ++direction->ttl;
        return 0;
    }
    return 1;
}

// Rewrites one end of the datagram, address at `addressAt` and port at `portAt`, with the
// checksums, and takes one from the TTL.
static void Rewrite(unsigned char *ip, unsigned char *udp, int source, uint32_t address, uint16_t port) {
    unsigned char *addressAt = ip + (source ? 12 : 16), *portAt = udp + (source ? 0 : 2);
    uint32_t oldAddress;
    memcpy(&oldAddress, addressAt, 4);
    unsigned oldPort = Get16(portAt);
    memcpy(addressAt, &address, 4);
    Put16(portAt, port);
    AdjustAddress(ip + 10, oldAddress, address);
    unsigned oldTtl = Get16(ip + 8);
    --ip[8];
    Adjust(ip + 10, oldTtl, Get16(ip + 8));
    if (Get16(udp + 6) != 0) {  // 0: sent without a checksum, and so it goes on
        AdjustAddress(udp + 6, oldAddress, address);
        Adjust(udp + 6, oldPort, port);
        if (Get16(udp + 6) == 0) Put16(udp + 6, 0xFFFF);
    }
}

static void Outbound(unsigned char *frame, unsigned length, uint64_t now) {
    unsigned char *ip, *udp;
    if (!Datagram(frame, length, &outbound, &ip, &udp)) return;
    length = ETH_HLEN + Get16(ip + 2);  // without the link's padding
    struct Endpoint inside, remote;
    memcpy(&inside.address, ip + 12, 4);
    memcpy(&remote.address, ip + 16, 4);
    inside.port = (uint16_t)Get16(udp);
    remote.port = (uint16_t)Get16(udp + 2);
    const struct Port *out = &ports[kOutside];
    unsigned host = HostByte(remote.address);
    if (!SameNetwork(inside.address, ports[kInside].address) || !SameNetwork(remote.address, out->address) ||
        remote.address == out->address || host == 0 || host == 255) {
        ++outbound.unroutable;
        return;
    }
    uint16_t outsidePort = 0;
    for (int i = 0; i < forwardCount && outsidePort == 0; ++i) {
        if (forwards[i].address == inside.address && forwards[i].port == inside.port) {
            outsidePort = inside.port;
            ++forwards[i].outbound;
        }
    }
    if (outsidePort == 0) {
        struct Mapping *mapping = MappingFor(inside, remote, now);
        if (!mapping) {
            ++outbound.noPort;
            return;
        }
        Permit(mapping, remote);
        mapping->lastUsed = now;
        outsidePort = mapping->outsidePort;
    }
    Rewrite(ip, udp, 1, out->address, outsidePort);
    Deliver(kOutside, remote.address, frame, length, &outbound, now);
}

static void Inbound(unsigned char *frame, unsigned length, uint64_t now) {
    unsigned char *ip, *udp;
    if (!Datagram(frame, length, &inbound, &ip, &udp)) return;
    length = ETH_HLEN + Get16(ip + 2);
    struct Endpoint remote;
    uint32_t destination;
    memcpy(&remote.address, ip + 12, 4);
    memcpy(&destination, ip + 16, 4);
    remote.port = (uint16_t)Get16(udp);
    unsigned port = Get16(udp + 2);
    if (destination != ports[kOutside].address) {
        ++inbound.unroutable;
        return;
    }
    struct Endpoint inside;
    int32_t owner = owners[port];
    if (owner == 0) {
        ++inbound.noMapping;
        return;
    }
    if (owner < 0) {
        struct Forward *forward = &forwards[-owner - 1];
        inside = (struct Endpoint){forward->address, forward->port};
        ++forward->inbound;
    } else {
        struct Mapping *mapping = &mappings[owner - 1];
        if (!Permitted(mapping, remote)) {
            ++inbound.filtered;
            return;
        }
        mapping->lastUsed = now;
        inside = mapping->inside;
    }
    Rewrite(ip, udp, 0, inside.address, inside.port);
    Deliver(kInside, inside.address, frame, length, &inbound, now);
}

static void Take(int port, unsigned char *frame, unsigned length, uint64_t now) {
    struct Port *p = &ports[port];
    struct Direction *direction = port == kInside ? &outbound : &inbound;
    int broadcast = memcmp(frame, kBroadcast, ETH_ALEN) == 0;
    if (!broadcast && memcmp(frame, p->mac, ETH_ALEN) != 0) {
        ++p->ignored;  // another host's frame: the internet segment's hub copies everything
        return;
    }
    unsigned type = Get16(frame + 12);
    if (type == ETH_P_ARP) {
        TakeArp(port, frame, length);
    } else if (type != ETH_P_IP) {
        ++direction->notIpv4;
    } else if (broadcast) {
        ++direction->broadcast;
    } else if (port == kInside) {
        Outbound(frame, length, now);
    } else {
        Inbound(frame, length, now);
    }
}

static void Receive(int port, uint64_t now) {
    static unsigned char frame[kMaxFrame];
    for (int n = 0; n < kBatch; ++n) {
        int length = PacketReceive(&ports[port].link, frame);
        if (length < 0) return;
        if (length > 0) Take(port, frame, (unsigned)length, now);
    }
}

// --- Commands ------------------------------------------------------------------------------

static const char *Text(uint32_t address) {
    static char texts[4][INET_ADDRSTRLEN];
    static int next;
    char *text = texts[next++ % 4];
    inet_ntop(AF_INET, &address, text, INET_ADDRSTRLEN);
    return text;
}

static void PrintPort(const char *label, const struct Port *p) {
    printf("\"%s\":{\"name\":\"%s\",\"address\":\"%s\",\"received\":%llu,\"ignored\":%llu,\"oversize\":%llu,"
           "\"rxdrops\":%llu,\"failed\":%llu},",
           label, p->link.name, Text(p->address), p->link.received, p->ignored, p->link.oversize, p->link.rxdrops,
           p->failed);
}

static void PrintDirection(const char *label, const struct Direction *d) {
    unsigned long long dropped = d->notIpv4 + d->notUdp + d->broadcast + d->malformed + d->fragment + d->ttl +
                                 d->unroutable + d->noPort + d->unresolved;
    printf("\"%s\":{\"translated\":%llu,\"refused\":%llu,\"no_mapping\":%llu,\"filtered\":%llu,\"dropped\":%llu,"
           "\"not_ipv4\":%llu,\"not_udp\":%llu,\"broadcast\":%llu,\"malformed\":%llu,\"fragment\":%llu,\"ttl\":%llu,"
           "\"unroutable\":%llu,\"no_port\":%llu,\"unresolved\":%llu},",
           label, d->translated, d->noMapping + d->filtered, d->noMapping, d->filtered, dropped, d->notIpv4,
           d->notUdp, d->broadcast, d->malformed, d->fragment, d->ttl, d->unroutable, d->noPort, d->unresolved);
}

static void PrintStats(uint64_t now) {
    for (int p = 0; p < 2; ++p) PacketReadDrops(&ports[p].link);
    printf("{\"seconds\":%.3f,\"kind\":\"%s\",\"idle\":%g,", (double)(now - started) / 1e9,
           symmetric ? "symmetric" : "home", (double)idleNs / 1e9);
    PrintPort("inside", &ports[kInside]);
    PrintPort("outside", &ports[kOutside]);
    PrintDirection("outbound", &outbound);
    PrintDirection("inbound", &inbound);
    printf("\"arp\":{\"answered\":%llu,\"asked\":%llu,\"waiting\":%d},", arpAnswered, arpAsked, pendingCount);
    printf("\"mappings\":{\"current\":%llu,\"created\":%llu,\"expired\":%llu},\"forwards\":[", current, created,
           expired);
    for (int i = 0; i < forwardCount; ++i)
        printf("%s{\"port\":%u,\"to\":\"%s\",\"inbound\":%llu,\"outbound\":%llu}", i ? "," : "", forwards[i].port,
               Text(forwards[i].address), forwards[i].inbound, forwards[i].outbound);
    printf("]}\n");
}

static void PrintMappings(uint64_t now) {
    printf("[");
    const char *comma = "";
    for (int i = 0; i < kMappings; ++i) {
        const struct Mapping *m = &mappings[i];
        if (!m->used) continue;
        printf("%s{\"inside\":\"%s:%u\",\"outside\":%u,\"idle\":%.3f,\"peers\":[", comma, Text(m->inside.address),
               m->inside.port, m->outsidePort, (double)(now - m->lastUsed) / 1e9);
        for (int j = 0; j < m->permitCount; ++j)
            printf("%s\"%s:%u\"", j ? "," : "", Text(m->permits[j].address), m->permits[j].port);
        printf("]}");
        comma = ",";
    }
    printf("]\n");
}

// Carries out one command line; returns 0 for quit.
static int Command(char *line, uint64_t now) {
    char word[16] = "";
    if (sscanf(line, "%15s", word) != 1) return 1;
    if (strcmp(word, "quit") == 0) return 0;
    if (strcmp(word, "stats") == 0)
        PrintStats(now);
    else if (strcmp(word, "mappings") == 0)
        PrintMappings(now);
    else
        printf("ERROR unknown command %s\n", word);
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

// A unicast host address of its /24 (not .0, not .255).
static int Address(const char *text, uint32_t *address) {
    struct in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) != 1) return 0;
    *address = parsed.s_addr;
    unsigned host = HostByte(*address);
    return host != 0 && host != 255;
}

// PORT=ADDRESS of --forward, its port reserved for it.
static int TakeForward(char *text) {
    char *equals = strchr(text, '=');
    unsigned long long port;
    if (!equals || forwardCount == kForwards) return 0;
    *equals = '\0';
    struct Forward *forward = &forwards[forwardCount];
    if (!Number(text, 65535, &port) || port == 0 || owners[port] != 0 || !Address(equals + 1, &forward->address))
        return 0;
    forward->port = (uint16_t)port;
    owners[port] = -(++forwardCount);
    return 1;
}

static int Kind(const char *text) {
    symmetric = strcmp(text, "symmetric") == 0;
    return symmetric || strcmp(text, "home") == 0;
}

int main(int argc, char **argv) {
    unsigned long long seconds = 3600, idle = 30;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const char *option = argv[i], *value = argv[i + 1];
        int ok = strcmp(option, "--seconds") == 0 ? Number(value, 7200, &seconds) && seconds > 0
                 : strcmp(option, "--idle") == 0  ? Number(value, 86400, &idle) && idle > 0
                 : strcmp(option, "--forward") == 0 ? TakeForward(argv[i + 1])
                 : strcmp(option, "--kind") == 0   ? Kind(value)
                                                   : 0;
        if (!ok) {
            fprintf(stderr, "nat: bad %s %s\n", option, value);
            return 2;
        }
    }
    if (argc - i != 4 || !Address(argv[i + 1], &ports[kInside].address) ||
        !Address(argv[i + 3], &ports[kOutside].address) ||
        SameNetwork(ports[kInside].address, ports[kOutside].address)) {
        fprintf(stderr, "usage: nat [--seconds N<=7200] [--kind home|symmetric] [--idle S] [--forward PORT=ADDRESS]... "
                        "INSIDE_PORT INSIDE_ADDRESS OUTSIDE_PORT OUTSIDE_ADDRESS (two /24s)\n");
        return 2;
    }
    for (int f = 0; f < forwardCount; ++f) {
        if (!SameNetwork(forwards[f].address, ports[kInside].address)) {
            fprintf(stderr, "nat: --forward %u=%s: not on the home network\n", forwards[f].port,
                    Text(forwards[f].address));
            return 2;
        }
    }
    alarm((unsigned)seconds);
    idleNs = idle * 1000000000ull;
    ports[kInside].link.name = argv[i];
    ports[kOutside].link.name = argv[i + 2];
    for (int p = 0; p < 2; ++p)
        if (PacketOpen(&ports[p].link, "nat", 0, ports[p].mac) < 0) return 1;

    started = Ready();
    for (;;) {
        uint64_t now = Now();
        AskAgain(now);
        Expire(now);
        // Asks to repeat and mappings to expire are looked at ten times a second; with
        // neither, only a frame or a command wakes it.
        int timeout = pendingCount > 0 || current > 0 ? 100 : -1;
        struct pollfd waits[3] = {{STDIN_FILENO, POLLIN, 0}, {ports[kInside].link.fd, POLLIN, 0},
                                  {ports[kOutside].link.fd, POLLIN, 0}};
        if (poll(waits, 3, timeout) < 0) {
            if (errno == EINTR) continue;
            perror("nat: poll");
            return 1;
        }
        now = Now();
        for (int p = 0; p < 2; ++p)
            if (waits[p + 1].revents) Receive(p, now);
        if (waits[0].revents && !ReadCommands(now)) break;
    }
    return 0;
}
