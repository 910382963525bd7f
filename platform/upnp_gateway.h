// platform/upnp_gateway.h: the questions to the home's UPnP gateway (upnp_gateway.cpp), asked on
// the router thread or by quelmctl, the same on both platforms; each platform's file carries the
// bytes (posix_upnp.cpp, win32_upnp.cpp).
//
// Only the host's default gateway is asked, and only when it is on one of the host's own
// networks: a device elsewhere on the LAN that answers the search is no router of ours. Every
// answer is read into a fixed buffer, within a fixed time; an answer longer than its buffer is
// no answer, so whatever a device sends costs the bridge no more memory than these buffers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// A gateway's description is a few kilobytes (a home router's, 3 to 8 KiB); one longer than
// this is not a gateway's, and is not read past it.
constexpr int kUpnpDescriptionSize = 16 * 1024;
// A SOAP answer: its headers and an envelope around an address or one forward, a few hundred bytes.
constexpr int kUpnpAnswerSize = 2048;
// One HTTP exchange with the gateway: its connection and the whole answer, each within this.
constexpr std::uint32_t kUpnpExchangeMs = 3000;
// SSDP: a gateway on the home network answers in far less.
constexpr std::uint32_t kSsdpWaitMs = 1500;

struct UpnpGateway {
    std::uint32_t router;   // the default gateway, when it answered the search (network byte order); 0: none
    std::uint32_t address;  // where its control service listens: the router itself
    std::uint16_t port;
    int described;          // 1 when its description was read and named a connection service
    int othersAnswered;     // answers to the search from other devices before the gateway's, not believed
    char controlPath[128];  // that service's control path, such as "/ctl/IPConn"
    char service[64];       // its type, such as "urn:schemas-upnp-org:service:WANIPConnection:1"
};

// The host's default gateway (the route to a public address goes through it), when it is on one
// of the host's own networks; 1 when there is one.
int FindDefaultGateway(std::uint32_t *gateway);
// Searches by SSDP for an Internet Gateway Device and believes the default gateway's answer
// alone, then reads its description; 1 when the gateway answered (`router` set), with
// `described` set when its description was read whole and names a connection service on the
// router itself.
int FindUpnpGateway(UpnpGateway *gateway);
// The gateway's outside address as it reports it (GetExternalIPAddress); 1 when it told one.
int AskExternalAddress(const UpnpGateway *gateway, char *address, int size);
// The host UDP `port` is forwarded to (GetSpecificPortMappingEntry); 1 when a forward exists.
// Else `fault` is the gateway's UPnP error code (714: no such forward), or 0 when it did not answer.
int AskPortMapping(const UpnpGateway *gateway, std::uint16_t port, char *client, int size, int *fault);
// Forwards UDP `port` to the same port of `client` for `leaseSeconds` (0: until removed); 1 when
// the gateway took it, else `fault` as above (718: another host holds it; 725: permanent only).
int AddPortMapping(const UpnpGateway *gateway, std::uint16_t port, const char *client, std::uint32_t leaseSeconds,
                   int *fault);
// Removes the forward of UDP `port`; 1 when the gateway confirmed it.
int DeletePortMapping(const UpnpGateway *gateway, std::uint16_t port);
// The router thread's forward, the same on both platforms: finds the gateway (into `gateway`,
// kept for the removal), asks for its outside address and forwards UDP `port` to the address
// through which the host reaches it (`home` when the routing table does not say) for
// `leaseSeconds`, or permanently when the gateway takes no lease. Fills `outcome`; 0 when the
// gateway did not answer the search, `outcome` then untouched. No question lists the gateway's
// forwards, so a list without end is never read.
int ForwardByUpnp(UpnpGateway *gateway, std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home,
                  RouterOutcome *outcome);
// What quelmctl router shows of the gateway, changing nothing there; 1 when the gateway answered.
int LookByUpnp(std::uint16_t port, RouterLook *look);

// --- Each platform's transport (posix_upnp.cpp, win32_upnp.cpp) -----------------------------
// Sends the SSDP `search` to the group and waits at most kSsdpWaitMs for an answer from `from`:
// 1 with it in `answer` (terminated, at most `capacity` - 1 bytes; a longer datagram is no
// answer); `others` counts the answers from other senders read before it.
int UpnpSearch(const char *search, int length, std::uint32_t from, char *answer, int capacity, int *others);
// Connects to `address`:`port`, sends `request` and reads the answer into `answer` until the
// gateway closes, within kUpnpExchangeMs; 1 when it closed in time and the answer fits in
// `capacity` - 1 bytes (terminated). An answer that goes on past either is cut off and is none.
int UpnpExchange(std::uint32_t address, std::uint16_t port, const char *request, int length, char *answer,
                 int capacity);
