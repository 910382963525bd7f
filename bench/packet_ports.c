// bench/packet_ports.c: the AF_PACKET ports and the standard input commands of the lab's shaper
// (see packet_ports.h).
#define _GNU_SOURCE
#include "packet_ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/virtio_net.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kLineSize = 4096 };

uint64_t Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

int Number(const char *text, unsigned long long most, unsigned long long *value) {
    char *end;
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && end != text && *value <= most;
}

// --- Ports -------------------------------------------------------------------------------------

int PacketOpen(struct PacketPort *port, const char *program, int promiscuous, unsigned char mac[ETH_ALEN]) {
    port->program = program;
    if (strlen(port->name) >= IFNAMSIZ || strpbrk(port->name, "\"\\")) return -1;
    unsigned index = if_nametoindex(port->name);
    if (index == 0) {
        fprintf(stderr, "%s: no port %s\n", program, port->name);
        return -1;
    }
    // Protocol 0 receives nothing until the bind: no frame of another device slips in first.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: socket: %s\n", program, strerror(errno));
        return -1;
    }
    int on = 1;
    struct packet_mreq everything = {.mr_ifindex = (int)index, .mr_type = PACKET_MR_PROMISC};
    struct ifreq request;
    memset(&request, 0, sizeof request);
    memcpy(request.ifr_name, port->name, strlen(port->name));
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) < 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) < 0 ||
        (promiscuous && setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &everything, sizeof everything) < 0) ||
        (mac && ioctl(fd, SIOCGIFHWADDR, &request) < 0)) {
        fprintf(stderr, "%s: %s: options: %s\n", program, port->name, strerror(errno));
        close(fd);
        return -1;
    }
    if (mac) memcpy(mac, request.ifr_hwaddr.sa_data, ETH_ALEN);
    if (promiscuous) {
        // A burst that comes while the program sends waits in the socket rather than being lost there.
        int size = 4 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    struct sockaddr_ll address = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL),
                                  .sll_ifindex = (int)index};
    if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0) {
        fprintf(stderr, "%s: %s: bind: %s\n", program, port->name, strerror(errno));
        close(fd);
        return -1;
    }
    port->fd = fd;
    return 0;
}

// A sender whose device leaves the checksum to the hardware hands over a frame whose checksum
// field holds only the pseudo-header's sum; veth trusts it, but a frame sent again from user
// space is checked (and a translation adjusts a whole sum), so the sum is finished here, as the
// kernel would before a real NIC.
static void FinishChecksum(const struct virtio_net_hdr *header, unsigned char *frame, unsigned length) {
    if (!(header->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) return;
    unsigned start = header->csum_start, field = start + header->csum_offset;
    if (start >= length || field + 2 > length) return;
    uint32_t sum = 0;
    unsigned i = start;
    for (; i + 1 < length; i += 2) sum += (uint32_t)frame[i] << 8 | frame[i + 1];
    if (i < length) sum += (uint32_t)frame[i] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t folded = (uint16_t)~sum;
    if (folded == 0) folded = 0xFFFF;  // UDP's 0 says "no checksum"; 0xFFFF is the same sum
    frame[field] = (unsigned char)(folded >> 8);
    frame[field + 1] = (unsigned char)folded;
}

int PacketReceive(struct PacketPort *port, unsigned char frame[kMaxFrame]) {
    if (port->fd < 0) return -1;
    struct virtio_net_hdr header;
    struct iovec parts[2] = {{&header, sizeof header}, {frame, kMaxFrame}};
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = 2};
    ssize_t got = recvmsg(port->fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return -1;
        if (++port->failures >= 1000) {
            fprintf(stderr, "%s: %s: %s; port closed\n", port->program, port->name, strerror(errno));
            close(port->fd);
            port->fd = -1;
        }
        return -1;
    }
    port->failures = 0;
    ++port->received;
    if ((size_t)got < sizeof header + ETH_HLEN) return 0;
    size_t length = (size_t)got - sizeof header;
    if (length > kMaxFrame) {  // a GSO train of segments: more than a link's frame
        ++port->oversize;
        return 0;
    }
    FinishChecksum(&header, frame, (unsigned)length);
    return (int)length;
}

int PacketSend(const struct PacketPort *port, const unsigned char *frame, unsigned length) {
    static const struct virtio_net_hdr none;
    struct iovec parts[2] = {{(void *)&none, sizeof none}, {(void *)frame, length}};
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = 2};
    return port->fd >= 0 && sendmsg(port->fd, &message, MSG_DONTWAIT) >= 0;
}

void PacketReadDrops(struct PacketPort *port) {
    struct tpacket_stats counts;
    socklen_t size = sizeof counts;
    // The kernel resets these counts at each read.
    if (port->fd >= 0 && getsockopt(port->fd, SOL_PACKET, PACKET_STATISTICS, &counts, &size) == 0)
        port->rxdrops += counts.tp_drops;
}

// --- Commands ----------------------------------------------------------------------------------

static char line[kLineSize];
static size_t used;      // bytes read into line
static size_t taken;     // of them, the line NextLine gave last, with its newline
static int overlong;     // the rest of a line too long to be a command is skipped

uint64_t Ready(void) {
    uint64_t now = Now();
    printf("READY\n");
    fflush(stdout);
    return now;
}

static void DropTaken(void) {
    used -= taken;
    memmove(line, line + taken, used);
    taken = 0;
}

int ReadLines(void) {
    DropTaken();
    ssize_t got = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return 0;
    used += (size_t)got;
    return 1;
}

char *NextLine(void) {
    for (;;) {
        DropTaken();
        char *end = memchr(line, '\n', used);
        if (!end) {
            if (used == sizeof line - 1) {
                overlong = 1;
                used = 0;
            }
            return NULL;
        }
        *end = '\0';
        taken = (size_t)(end + 1 - line);
        if (!overlong) return line;
        overlong = 0;
    }
}
