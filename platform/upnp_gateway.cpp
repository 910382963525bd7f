// platform/upnp_gateway.cpp: the home gateway's UPnP questions, their requests and the reading of
// their answers, over the platform's bounded transport. Called on the router thread, or by
// quelmctl; every buffer is static.
#include "platform/upnp_gateway.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr char kSsdpSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
// Any public address: its route is the one the internet's datagrams take. Only the routing
// table is asked; nothing is sent to it.
constexpr std::uint8_t kPublicAddress[4] = {200, 0, 0, 1};
constexpr int UPNP_NO_SUCH_ENTRY = 714;  // NoSuchEntryInArray: nothing forwards the port
constexpr int UPNP_CONFLICT = 718;       // ConflictInMappingEntry: another host holds the port
constexpr int UPNP_ONLY_PERMANENT = 725;  // OnlyPermanentLeasesSupported
constexpr char kUndescribed[] = "the router's description was not read whole, or names no connection service";
static_assert(sizeof kUndescribed <= kRouterTextSize);

static char Description[kUpnpDescriptionSize];
static char Answer[kUpnpAnswerSize];
static char Request[2048];

// Case-blind comparison of `length` ASCII bytes.
static int SameWord(const char *text, const char *word, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        char b = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
        if (a != b || a == 0) return 0;
    }
    return 1;
}

static const char *FindWord(const char *text, const char *word) {
    std::size_t length = std::strlen(word);
    for (; *text; ++text)
        if (SameWord(text, word, length)) return text;
    return nullptr;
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

// An address in network byte order from its four bytes as written.
static std::uint32_t AddressOf(const std::uint8_t *bytes) {
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// Dotted-decimal text (four numbers of at most three digits) as an address; 0 when it is none.
static std::uint32_t ParseAddress(const char *text) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *text++ != '.') return 0;
        unsigned value = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9' && digits < 4; ++text, ++digits) value = value * 10 + unsigned(*text - '0');
        if (digits == 0 || digits > 3 || value > 255) return 0;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    return *text ? 0 : AddressOf(bytes);
}

// Splits "http://A.B.C.D:PORT/path" into the address, port and path; 1 when it is one.
static int SplitUrl(const char *url, std::uint32_t *address, std::uint16_t *port, char *path, int size) {
    const char *host = std::strstr(url, "://");
    if (!host) return 0;
    host += 3;
    char text[kDottedTextSize];
    std::size_t length = std::strcspn(host, ":/");
    if (length == 0 || length >= sizeof text) return 0;
    std::memcpy(text, host, length);
    text[length] = 0;
    *address = ParseAddress(text);
    if (!*address) return 0;
    *port = 80;
    const char *rest = host + length;
    if (*rest == ':') {
        unsigned long number = std::strtoul(rest + 1, nullptr, 10);
        if (number == 0 || number > 65535) return 0;
        *port = static_cast<std::uint16_t>(number);
        rest += 1 + std::strspn(rest + 1, "0123456789");
    }
    int written = std::snprintf(path, static_cast<std::size_t>(size), "%s", *rest ? rest : "/");
    return written > 0 && written < size;
}

static int StatusIs200(const char *answer) {
    return std::strncmp(answer, "HTTP/1.", 7) == 0 && std::strncmp(answer + 8, " 200", 4) == 0;
}

int FindDefaultGateway(std::uint32_t *gateway) {
    std::uint32_t next = 0;
    return PlatformRouteGateway(AddressOf(kPublicAddress), gateway) && *gateway != 0 &&
           PlatformRouteGateway(*gateway, &next) && next == 0;
}

// Reads the gateway's description at `path` and finds its connection service's control path,
// which must be on the router itself.
static int ReadDescription(UpnpGateway *gateway, const char *path) {
    char host[kDottedTextSize];
    PlatformAddressText(gateway->address, host, sizeof host);
    int length = std::snprintf(Request, sizeof Request, "GET %s HTTP/1.1\r\nHost: %s:%u\r\nConnection: close\r\n\r\n",
                               path, host, static_cast<unsigned>(gateway->port));
    if (length <= 0 || length >= static_cast<int>(sizeof Request) ||
        !UpnpExchange(gateway->address, gateway->port, Request, length, Description, sizeof Description) ||
        !StatusIs200(Description))
        return 0;
    static const char *const kConnectionKinds[] = {"WANIPConnection:", "WANPPPConnection:"};
    for (const char *kind : kConnectionKinds) {
        const char *type = std::strstr(Description, kind);
        if (!type) continue;
        const char *start = type;
        while (start > Description && start[-1] != '>') --start;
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
        std::uint32_t address = 0;
        return SplitUrl(control, &address, &gateway->port, gateway->controlPath, sizeof gateway->controlPath) &&
               address == gateway->router;
    }
    return 0;
}

int FindUpnpGateway(UpnpGateway *gateway) {
    *gateway = UpnpGateway{};
    std::uint32_t router = 0;
    if (!FindDefaultGateway(&router)) return 0;
    static char answer[1536];
    if (!UpnpSearch(kSsdpSearch, sizeof kSsdpSearch - 1, router, answer, sizeof answer, &gateway->othersAnswered))
        return 0;
    gateway->router = router;
    const char *header = FindWord(answer, "\r\nLOCATION:");
    if (std::strncmp(answer, "HTTP/1.1 200", 12) != 0 || !header) return 1;
    header += std::strlen("\r\nLOCATION:");
    header += std::strspn(header, " \t");
    char location[256];
    std::size_t length = std::strcspn(header, "\r\n");
    if (length >= sizeof location) return 1;
    std::memcpy(location, header, length);
    location[length] = 0;
    char path[128];
    // The description, and the control service after it, on the router itself: an answer that
    // points elsewhere names a device nobody asked.
    if (!SplitUrl(location, &gateway->address, &gateway->port, path, sizeof path) || gateway->address != router)
        return 1;
    gateway->described = ReadDescription(gateway, path);
    return 1;
}

// Calls `action` with `arguments` (its XML elements) at the gateway's control path; 1 when it
// answered 200, its answer in Answer. `fault` (when not null) gets a refusal's UPnP error code.
static int SoapCall(const UpnpGateway *gateway, const char *action, const char *arguments, int *fault) {
    if (fault) *fault = 0;
    if (!gateway->described) return 0;
    static char body[1024];
    int bodyLength = std::snprintf(body, sizeof body,
                                   "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                                   "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                                   "<u:%s xmlns:u=\"%s\">%s</u:%s></s:Body></s:Envelope>\r\n",
                                   action, gateway->service, arguments, action);
    if (bodyLength <= 0 || bodyLength >= static_cast<int>(sizeof body)) return 0;
    char host[kDottedTextSize];
    PlatformAddressText(gateway->address, host, sizeof host);
    int length = std::snprintf(Request, sizeof Request,
                               "POST %s HTTP/1.1\r\nHost: %s:%u\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                               "SOAPAction: \"%s#%s\"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                               gateway->controlPath, host, static_cast<unsigned>(gateway->port), gateway->service,
                               action, bodyLength, body);
    if (length <= 0 || length >= static_cast<int>(sizeof Request)) return 0;
    Answer[0] = 0;
    int whole = UpnpExchange(gateway->address, gateway->port, Request, length, Answer, sizeof Answer);
    if (whole && StatusIs200(Answer)) return 1;
    char code[16];
    if (whole && fault) *fault = ElementText(Answer, "errorCode", code, sizeof code) ? std::atoi(code) : 0;
    return 0;
}

int AskExternalAddress(const UpnpGateway *gateway, char *address, int size) {
    address[0] = 0;
    if (!SoapCall(gateway, "GetExternalIPAddress", "", nullptr)) return 0;
    return ElementText(Answer, "NewExternalIPAddress", address, size) && address[0];
}

static const char kRemoteHost[] = "<NewRemoteHost></NewRemoteHost>";

int AskPortMapping(const UpnpGateway *gateway, std::uint16_t port, char *client, int size, int *fault) {
    client[0] = 0;
    char arguments[256];
    std::snprintf(arguments, sizeof arguments, "%s<NewExternalPort>%u</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                  kRemoteHost, static_cast<unsigned>(port));
    if (!SoapCall(gateway, "GetSpecificPortMappingEntry", arguments, fault)) return 0;
    return ElementText(Answer, "NewInternalClient", client, size);
}

int AddPortMapping(const UpnpGateway *gateway, std::uint16_t port, const char *client, std::uint32_t leaseSeconds,
                   int *fault) {
    char arguments[512];
    std::snprintf(arguments, sizeof arguments,
                  "%s<NewExternalPort>%u</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                  "<NewInternalPort>%u</NewInternalPort><NewInternalClient>%s</NewInternalClient>"
                  "<NewEnabled>1</NewEnabled><NewPortMappingDescription>quelmudp</NewPortMappingDescription>"
                  "<NewLeaseDuration>%lu</NewLeaseDuration>",
                  kRemoteHost, static_cast<unsigned>(port), static_cast<unsigned>(port), client,
                  static_cast<unsigned long>(leaseSeconds));
    return SoapCall(gateway, "AddPortMapping", arguments, fault);
}

int DeletePortMapping(const UpnpGateway *gateway, std::uint16_t port) {
    char arguments[256];
    std::snprintf(arguments, sizeof arguments, "%s<NewExternalPort>%u</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                  kRemoteHost, static_cast<unsigned>(port));
    return SoapCall(gateway, "DeletePortMapping", arguments, nullptr);
}

int ForwardByUpnp(UpnpGateway *gateway, std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home,
                  RouterOutcome *outcome) {
    if (!FindUpnpGateway(gateway)) return 0;
    if (!gateway->described) {
        std::snprintf(outcome->reason, sizeof outcome->reason, "the router's UPnP description was not read whole");
        outcome->result = ROUTER_FAILED;
        return 1;
    }
    // On a PC with VPN or virtual machines' adapters the first address need not be on the
    // router's network: the forward goes to the one the router is reached through.
    std::uint32_t source = 0;
    char client[kDottedTextSize] = "";
    PlatformAddressText(PlatformRouteSource(gateway->router, &source) ? source : home, client, sizeof client);
    char publicAddress[40] = "";  // an address too long for the outcome is cut there, not believed whole
    AskExternalAddress(gateway, publicAddress, sizeof publicAddress);
    int fault = 0;
    int added = AddPortMapping(gateway, port, client, leaseSeconds, &fault);
    // A router that takes no lease gets a permanent forward: removed at quit all the same.
    if (!added && fault == UPNP_ONLY_PERMANENT) added = AddPortMapping(gateway, port, client, 0, &fault);
    if (added) {
        outcome->result = ROUTER_FORWARDED;
        std::snprintf(outcome->publicAddress, sizeof outcome->publicAddress, "%.*s",
                      static_cast<int>(sizeof outcome->publicAddress - 1), publicAddress);
    } else if (fault == UPNP_CONFLICT) {
        outcome->result = ROUTER_TAKEN;
        int ignored = 0;
        AskPortMapping(gateway, port, outcome->holder, sizeof outcome->holder, &ignored);
    } else {
        outcome->result = ROUTER_FAILED;
        if (fault)
            std::snprintf(outcome->reason, sizeof outcome->reason, "UPnP AddPortMapping refused: error %d", fault);
        else std::snprintf(outcome->reason, sizeof outcome->reason, "UPnP AddPortMapping: no whole answer");
    }
    return 1;
}

int LookByUpnp(std::uint16_t port, RouterLook *look) {
    static UpnpGateway gateway;
    if (!FindUpnpGateway(&gateway)) return 0;
    std::snprintf(look->protocol, sizeof look->protocol, "UPnP");
    PlatformAddressText(gateway.router, look->router, sizeof look->router);
    std::uint32_t home = 0;
    if (PlatformRouteSource(gateway.router, &home)) PlatformAddressText(home, look->home, sizeof look->home);
    AskExternalAddress(&gateway, look->publicAddress, sizeof look->publicAddress);
    int fault = 0;
    if (!gateway.described) {
        std::snprintf(look->reason, sizeof look->reason, "%s", kUndescribed);
    } else if (AskPortMapping(&gateway, port, look->forwardedTo, sizeof look->forwardedTo, &fault)) {
        look->forward = std::strcmp(look->forwardedTo, look->home) == 0 ? FORWARD_TO_HOME : FORWARD_TO_OTHER;
    } else if (fault == UPNP_NO_SUCH_ENTRY) {
        look->forward = FORWARD_NONE;
    } else {
        std::snprintf(look->reason, sizeof look->reason, "UPnP GetSpecificPortMappingEntry: %s",
                      fault ? "refused" : "no answer");
    }
    return 1;
}
