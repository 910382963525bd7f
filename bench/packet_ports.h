// bench/packet_ports.h: what a lab program that owns whole veth ends (the shaper's hub) does
// with them: open a port as an AF_PACKET socket with virtio headers, read and send its frames,
// count what the port did, and take commands a line at a time on standard input after a READY
// line. Nothing here allocates; a port's frame goes into the caller's buffer.
#pragma once
#include <linux/if_ether.h>
#include <stdint.h>

// The largest frame a port takes, a link's with room to spare; more is a GSO train of segments.
enum { kMaxFrame = 1600 };

struct PacketPort {
    int fd;        // -1 once closed
    int failures;  // receive errors in a row; a port that only fails is closed
    const char *name;
    const char *program;  // names the program in the port's messages on standard error
    unsigned long long received, oversize, rxdrops;
};

// Nanoseconds of CLOCK_MONOTONIC.
uint64_t Now(void);

// A decimal number of at most `most`, the whole of `text`: 1, or 0 for anything else.
int Number(const char *text, unsigned long long most, unsigned long long *value);

// Opens the device named port->name, the one field the caller sets, for whole frames: with
// `promiscuous`, every frame on the wire and a large receive buffer; with `mac`, the device's
// MAC address written there. 0, or -1 (said on standard error, but for a name too long for a
// device or one that could not stand in a JSON string, which is refused without a word).
int PacketOpen(struct PacketPort *port, const char *program, int promiscuous, unsigned char mac[ETH_ALEN]);

// Takes one frame from the port into `frame` with its checksum finished: its length; 0 for one
// passed over (too short, or larger than kMaxFrame, counted as oversize); -1 for none now (the
// port closes after 1000 failed reads in a row).
int PacketReceive(struct PacketPort *port, unsigned char frame[kMaxFrame]);

// Sends a frame as it is, no offload asked of the kernel: 1, or 0 if it was not taken.
int PacketSend(const struct PacketPort *port, const unsigned char *frame, unsigned length);

// Adds what the kernel dropped for want of room since the last call to port->rxdrops.
void PacketReadDrops(struct PacketPort *port);

// Prints READY and returns the moment, from which the program's stats count their seconds.
uint64_t Ready(void);

// Reads what standard input holds: 0 at its end or on a failed read, else 1.
int ReadLines(void);

// The next whole line read and not yet taken, without its newline, or NULL; valid until the next
// call to either. A line too long to be a command is skipped.
char *NextLine(void);
