// platform/win32/win32_upnp.cpp: the questions to a UPnP gateway that the system's UPnP NAT
// interface does not ask, over Windows Sockets 1.1: where the gateway is (an SSDP search), its
// outside address (GetExternalIPAddress) and where a port goes (GetSpecificPortMappingEntry).
// Wine's interface never asks for the outside address, and none has a question for where the
// router is. Called on the router thread, or by quelmctl; every buffer is static.
#include <windows.h>
#include <winsock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_upnp.h"

// SSDP: a gateway on the home network answers in far less; the devices that are no gateway
// (a printer, a television) are read and passed over within the same wait.
constexpr DWORD kSsdpWaitMs = 1500;
constexpr char kSsdpSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
// An HTTP exchange with the gateway: its connection, and the whole answer, each within this.
constexpr DWORD kHttpWaitMs = 3000;
constexpr int kHttpAnswerSize = 16 * 1024;  // a gateway's description is a few kilobytes
static char HttpAnswer[kHttpAnswerSize];
static char HttpRequest[2048];

// Case-blind search for `word` in `text`.
static const char *FindWord(const char *text, const char *word) {
    std::size_t length = std::strlen(word);
    for (; *text; ++text)
        if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text, static_cast<int>(length), word,
                           static_cast<int>(length)) == CSTR_EQUAL)
            return text;
    return NULL;
}

// The text between <name> and </name> after `from`, into `value`; 1 when found whole.
static int ElementText(const char *from, const char *name, char *value, int size) {
    char open[64];
    char close[64];
    std::snprintf(open, sizeof open, "<%s>", name);
    std::snprintf(close, sizeof close, "</%s>", name);
    const char *start = std::strstr(from, open);
    if (!start) return 0;
    start += std::strlen(open);
    const char *end = std::strstr(start, close);
    if (!end || end - start >= size) return 0;
    std::memcpy(value, start, static_cast<std::size_t>(end - start));
    value[end - start] = 0;
    return 1;
}

// Splits "http://A.B.C.D:PORT/path" into the gateway's address, port and path; 1 when it is one.
static int SplitUrl(const char *url, UpnpGateway *gateway, char *path, int size) {
    const char *host = std::strstr(url, "://");
    if (!host) return 0;
    host += 3;
    char address[kDottedTextSize];
    std::size_t length = std::strcspn(host, ":/");
    if (length == 0 || length >= sizeof address) return 0;
    std::memcpy(address, host, length);
    address[length] = 0;
    unsigned long parsed = inet_addr(address);
    if (parsed == INADDR_NONE) return 0;
    gateway->address = static_cast<std::uint32_t>(parsed);
    gateway->port = 80;
    const char *rest = host + length;
    if (*rest == ':') {
        gateway->port = static_cast<std::uint16_t>(std::strtoul(rest + 1, NULL, 10));
        rest += 1 + std::strspn(rest + 1, "0123456789");
    }
    std::snprintf(path, static_cast<std::size_t>(size), "%s", *rest ? rest : "/");
    return 1;
}

// Sends `request` to the gateway and reads the answer into HttpAnswer until the gateway closes;
// 1 when an answer of status 200 came whole.
static int HttpExchange(const UpnpGateway *gateway, const char *request, int requestLength) {
    HttpAnswer[0] = 0;
    SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) return 0;
    u_long nonBlocking = 1;
    ioctlsocket(connection, FIONBIO, &nonBlocking);
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(gateway->port);
    to.sin_addr.s_addr = gateway->address;
    DWORD start = GetTickCount();
    connect(connection, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(connection, &writable);
    timeval connectWait = {static_cast<long>(kHttpWaitMs / 1000), static_cast<long>(kHttpWaitMs % 1000 * 1000)};
    int used = 0;
    int ok = select(0, NULL, &writable, NULL, &connectWait) == 1;
    for (int sent = 0; ok && sent < requestLength;) {
        int wrote = send(connection, request + sent, requestLength - sent, 0);
        if (wrote > 0) sent += wrote;
        else if (WSAGetLastError() != WSAEWOULDBLOCK || GetTickCount() - start >= kHttpWaitMs) ok = 0;
        else Sleep(10);
    }
    while (ok) {
        DWORD waited = GetTickCount() - start;
        if (waited >= kHttpWaitMs || used >= kHttpAnswerSize - 1) {
            ok = 0;
            break;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(connection, &readable);
        DWORD left = kHttpWaitMs - waited;
        timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
        if (select(0, &readable, NULL, NULL, &wait) != 1) {
            ok = 0;
            break;
        }
        int got = recv(connection, HttpAnswer + used, kHttpAnswerSize - 1 - used, 0);
        if (got == 0) break;  // the gateway closed: the answer is whole
        if (got < 0) {
            ok = 0;
            break;
        }
        used += got;
    }
    closesocket(connection);
    HttpAnswer[used] = 0;
    return ok && std::strncmp(HttpAnswer, "HTTP/1.", 7) == 0 && std::strncmp(HttpAnswer + 8, " 200", 4) == 0;
}

// Reads the gateway's description at `path` and finds its connection service's control path.
static int ReadDescription(UpnpGateway *gateway, const char *path) {
    char host[kDottedTextSize];
    PlatformAddressText(gateway->address, host, sizeof host);
    int length =
        std::snprintf(HttpRequest, sizeof HttpRequest, "GET %s HTTP/1.1\r\nHost: %s:%u\r\nConnection: close\r\n\r\n",
                      path, host, static_cast<unsigned>(gateway->port));
    if (length <= 0 || length >= static_cast<int>(sizeof HttpRequest) || !HttpExchange(gateway, HttpRequest, length))
        return 0;
    static const char *const kConnectionKinds[] = {"WANIPConnection:", "WANPPPConnection:"};
    for (const char *kind : kConnectionKinds) {
        const char *type = std::strstr(HttpAnswer, kind);
        if (!type) continue;
        const char *start = type;
        while (start > HttpAnswer && start[-1] != '>') --start;
        std::size_t typeLength = std::strcspn(start, "<");
        if (typeLength >= sizeof gateway->service) return 0;
        std::memcpy(gateway->service, start, typeLength);
        gateway->service[typeLength] = 0;
        char control[sizeof gateway->controlPath];
        if (!ElementText(type, "controlURL", control, sizeof control)) return 0;
        if (control[0] == '/') {
            std::snprintf(gateway->controlPath, sizeof gateway->controlPath, "%s", control);
            return 1;
        }
        return SplitUrl(control, gateway, gateway->controlPath, sizeof gateway->controlPath);
    }
    return 0;
}

int FindUpnpGateway(UpnpGateway *gateway) {
    *gateway = UpnpGateway{};
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return 0;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = inet_addr("239.255.255.250");
    char location[256] = "";
    DWORD start = GetTickCount();
    if (sendto(probe, kSsdpSearch, sizeof kSsdpSearch - 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0) {
        while (!location[0]) {
            DWORD waited = GetTickCount() - start;
            if (waited >= kSsdpWaitMs) break;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(probe, &readable);
            DWORD left = kSsdpWaitMs - waited;
            timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
            if (select(0, &readable, NULL, NULL, &wait) != 1) break;
            static char answer[1536];
            sockaddr_in from;
            int fromLength = sizeof from;
            int got = recvfrom(probe, answer, sizeof answer - 1, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (got <= 0) continue;
            answer[got] = 0;
            const char *header = FindWord(answer, "\r\nLOCATION:");
            if (std::strncmp(answer, "HTTP/1.1 200", 12) != 0 || !header) continue;
            header += std::strlen("\r\nLOCATION:");
            header += std::strspn(header, " \t");
            std::size_t length = std::strcspn(header, "\r\n");
            if (length >= sizeof location) continue;
            std::memcpy(location, header, length);
            location[length] = 0;
            gateway->router = from.sin_addr.s_addr;
        }
    }
    closesocket(probe);
    char path[128];
    if (!location[0] || !SplitUrl(location, gateway, path, sizeof path)) return gateway->router != 0 ? 1 : 0;
    gateway->described = ReadDescription(gateway, path);
    return 1;
}

// Calls `action` with `arguments` (its XML elements) at the gateway's control path; 1 when it
// answered 200, its answer in HttpAnswer. `fault` (when not null) gets a refusal's UPnP error code.
static int SoapCall(const UpnpGateway *gateway, const char *action, const char *arguments, int *fault) {
    static char body[1024];
    int bodyLength = std::snprintf(body, sizeof body,
                                   "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                                   "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                                   "<u:%s xmlns:u=\"%s\">%s</u:%s></s:Body></s:Envelope>\r\n",
                                   action, gateway->service, arguments, action);
    if (bodyLength <= 0 || bodyLength >= static_cast<int>(sizeof body)) return 0;
    char host[kDottedTextSize];
    PlatformAddressText(gateway->address, host, sizeof host);
    int length = std::snprintf(HttpRequest, sizeof HttpRequest,
                               "POST %s HTTP/1.1\r\nHost: %s:%u\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                               "SOAPAction: \"%s#%s\"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                               gateway->controlPath, host, static_cast<unsigned>(gateway->port), gateway->service,
                               action, bodyLength, body);
    if (length <= 0 || length >= static_cast<int>(sizeof HttpRequest)) return 0;
    int ok = HttpExchange(gateway, HttpRequest, length);
    if (!ok && fault) {
        char code[16];
        *fault = ElementText(HttpAnswer, "errorCode", code, sizeof code) ? std::atoi(code) : 0;
    }
    return ok;
}

int AskExternalAddress(const UpnpGateway *gateway, char *address, int size) {
    address[0] = 0;
    if (!gateway->described || !SoapCall(gateway, "GetExternalIPAddress", "", NULL)) return 0;
    return ElementText(HttpAnswer, "NewExternalIPAddress", address, size) && address[0];
}

int AskPortMapping(const UpnpGateway *gateway, std::uint16_t port, char *client, int size, int *fault) {
    client[0] = 0;
    *fault = 0;
    if (!gateway->described) return 0;
    char arguments[256];
    std::snprintf(arguments, sizeof arguments,
                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>%u</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                  static_cast<unsigned>(port));
    if (!SoapCall(gateway, "GetSpecificPortMappingEntry", arguments, fault)) return 0;
    return ElementText(HttpAnswer, "NewInternalClient", client, size);
}
