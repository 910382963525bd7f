// platform/win32/win32_upnp.h: the UPnP gateway's read-only questions on Windows (win32_upnp.cpp).
#pragma once

#include <cstdint>

struct UpnpGateway {
    std::uint32_t router;   // the address the SSDP answer came from (network byte order); 0: none
    std::uint32_t address;  // where its control service listens (network byte order)
    std::uint16_t port;
    int described;          // 1 when its description named a connection service
    char controlPath[128];  // that service's control path, such as "/ctl/IPConn"
    char service[64];       // its type, such as "urn:schemas-upnp-org:service:WANIPConnection:1"
};

// Searches by SSDP for an Internet Gateway Device and reads its description; 1 when one answered
// the search (`router` set), with `described` set when its connection service was found too.
int FindUpnpGateway(UpnpGateway *gateway);
// The gateway's outside address as it reports it (GetExternalIPAddress); 1 when it told one.
int AskExternalAddress(const UpnpGateway *gateway, char *address, int size);
// The host UDP `port` is forwarded to (GetSpecificPortMappingEntry); 1 when a forward exists.
// Else `fault` is the gateway's UPnP error code (714: no such forward), or 0 when it did not answer.
int AskPortMapping(const UpnpGateway *gateway, std::uint16_t port, char *client, int size, int *fault);
