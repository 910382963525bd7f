// tests/upnp_gateway_test.cpp: whom the UPnP questions believe (platform/upnp_gateway.cpp): the
// default gateway alone, on the host's own network, its description and control service on the
// router itself, over a transport the test plays (the search's answers and each exchange's).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/upnp_gateway.h"
#include "tests/fake_platform.h"

namespace {

struct SearchAnswer {
    std::uint32_t sender;
    std::string text;
};

std::vector<SearchAnswer> SearchAnswers;   // what the search reads, in order
std::string DescriptionAnswer;             // what a GET is answered with
std::string SoapAnswer;                    // what a POST is answered with, when SoapAnswers is empty
std::vector<std::string> SoapAnswers;      // what the POSTs are answered with, in order
std::vector<std::string> Requests;         // every exchange's request, in order
std::vector<std::uint32_t> RequestedFrom;  // the address each went to
std::vector<int> Capacities;               // the room each exchange was given

const std::uint32_t kPublicProbe = Ip(200, 0, 0, 1);
const std::uint32_t kRouter = Ip(192, 168, 1, 1);
const std::uint32_t kDevice = Ip(192, 168, 1, 23);
const std::uint32_t kHome = Ip(192, 168, 1, 2);

std::string SearchAnswerFor(const char *location) {
    return std::string("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: ") +
           location + "\r\n\r\n";
}

std::string Refusal(int code) {
    return "HTTP/1.1 500 Internal Server Error\r\n\r\n<UPnPError><errorCode>" + std::to_string(code) +
           "</errorCode></UPnPError>";
}

std::string DescriptionWith(const char *controlUrl) {
    return std::string(
               "HTTP/1.1 200 OK\r\n\r\n<root><device><serviceList><service><serviceType>"
               "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>") +
           controlUrl + "</controlURL></service></serviceList></device></root>";
}

class UpnpGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetBridgeState();
        SearchAnswers.clear();
        Requests.clear();
        RequestedFrom.clear();
        Capacities.clear();
        SoapAnswers.clear();
        DescriptionAnswer = DescriptionWith("/ctl/IPConn");
        SoapAnswer = "HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>";
        World.routeGateways = {{kPublicProbe, kRouter}, {kRouter, 0}, {kDevice, 0}};
        World.routeSource = kHome;
    }
};

}  // namespace

int UpnpSearch(const char *, int, std::uint32_t from, char *answer, int capacity, int *others) {
    *others = 0;
    for (const SearchAnswer &heard : SearchAnswers) {
        if (heard.sender != from) {
            ++*others;
            continue;
        }
        std::snprintf(answer, static_cast<std::size_t>(capacity), "%s", heard.text.c_str());
        return 1;
    }
    return 0;
}

int UpnpExchange(std::uint32_t address, std::uint16_t, const char *request, int length, char *answer, int capacity) {
    Requests.emplace_back(request, static_cast<std::size_t>(length));
    RequestedFrom.push_back(address);
    Capacities.push_back(capacity);
    std::string text = std::strncmp(request, "GET ", 4) == 0 ? DescriptionAnswer : SoapAnswer;
    if (std::strncmp(request, "POST ", 5) == 0 && !SoapAnswers.empty()) {
        text = SoapAnswers.front();
        SoapAnswers.erase(SoapAnswers.begin());
    }
    if (static_cast<int>(text.size()) >= capacity) return 0;
    std::memcpy(answer, text.c_str(), text.size() + 1);
    return 1;
}

TEST_F(UpnpGatewayTest, TheDefaultGatewayIsTheOneOnTheHostsOwnNetworkThatPublicAddressesGoThrough) {
    struct Case {
        const char *name;
        std::map<std::uint32_t, std::uint32_t> routes;
        std::uint32_t expected;  // 0: none
    } cases[] = {
        {"public addresses through the router, which is on the home's network",
         {{kPublicProbe, kRouter}, {kRouter, 0}},
         kRouter},
        {"the gateway is itself reached through another", {{kPublicProbe, kRouter}, {kRouter, kDevice}}, 0},
        {"no route to the gateway", {{kPublicProbe, kRouter}}, 0},
        {"public addresses reached directly: no gateway", {{kPublicProbe, 0}}, 0},
        {"no route to the internet at all", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World.routeGateways = c.routes;
        std::uint32_t gateway = 7;
        EXPECT_EQ(FindDefaultGateway(&gateway), c.expected ? 1 : 0);
        if (c.expected) {
            EXPECT_EQ(gateway, c.expected);
        }
    }
}

TEST_F(UpnpGatewayTest, OnlyTheDefaultGatewaysAnswerToTheSearchIsBelieved) {
    struct Case {
        const char *name;
        std::vector<SearchAnswer> answers;
        int found;
        int others;
        std::vector<std::uint32_t> asked;  // where the exchanges went
    } cases[] = {
        {"the gateway alone", {{kRouter, SearchAnswerFor("http://192.168.1.1:2869/rootDesc.xml")}}, 1, 0, {kRouter}},
        {"a device on the LAN first, then the gateway",
         {{kDevice, SearchAnswerFor("http://192.168.1.23:2869/rootDesc.xml")},
          {kRouter, SearchAnswerFor("http://192.168.1.1:2869/rootDesc.xml")}},
         1,
         1,
         {kRouter}},
        {"a device on the LAN alone", {{kDevice, SearchAnswerFor("http://192.168.1.23:2869/rootDesc.xml")}}, 0, 1, {}},
        {"nobody", {}, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SearchAnswers = c.answers;
        RequestedFrom.clear();
        UpnpGateway gateway;
        EXPECT_EQ(FindUpnpGateway(&gateway), c.found);
        EXPECT_EQ(gateway.othersAnswered, c.others);
        EXPECT_EQ(gateway.router, c.found ? kRouter : 0u);
        EXPECT_EQ(gateway.described, c.found);
        EXPECT_EQ(RequestedFrom, c.asked);
    }
}

TEST_F(UpnpGatewayTest, ADescriptionOrControlServiceAwayFromTheRouterIsNotRead) {
    struct Case {
        const char *name;
        const char *location;
        const char *controlUrl;
        int described;
        std::size_t exchanges;
    } cases[] = {
        {"both on the router", "http://192.168.1.1:2869/rootDesc.xml", "/ctl/IPConn", 1, 1},
        {"an absolute control address on the router", "http://192.168.1.1:2869/rootDesc.xml",
         "http://192.168.1.1:5000/ctl/IPConn", 1, 1},
        {"the description on another host", "http://192.168.1.23:2869/rootDesc.xml", "/ctl/IPConn", 0, 0},
        {"the description at a name", "http://router.home:2869/rootDesc.xml", "/ctl/IPConn", 0, 0},
        {"the control service on another host", "http://192.168.1.1:2869/rootDesc.xml",
         "http://192.168.1.23:5000/ctl/IPConn", 0, 1},
        {"a port number too large", "http://192.168.1.1:99999/rootDesc.xml", "/ctl/IPConn", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SearchAnswers = {{kRouter, SearchAnswerFor(c.location)}};
        DescriptionAnswer = DescriptionWith(c.controlUrl);
        Requests.clear();
        UpnpGateway gateway;
        EXPECT_EQ(FindUpnpGateway(&gateway), 1);
        EXPECT_EQ(gateway.described, c.described);
        EXPECT_EQ(Requests.size(), c.exchanges);
        // An undescribed gateway is asked nothing more.
        char address[kDottedTextSize];
        Requests.clear();
        EXPECT_EQ(AskExternalAddress(&gateway, address, sizeof address), c.described);
        EXPECT_EQ(Requests.size(), static_cast<std::size_t>(c.described));
    }
}

TEST_F(UpnpGatewayTest, EachAnswerIsReadIntoItsOwnBound) {
    SearchAnswers = {{kRouter, SearchAnswerFor("http://192.168.1.1:2869/rootDesc.xml")}};
    UpnpGateway gateway;
    ASSERT_EQ(FindUpnpGateway(&gateway), 1);
    char address[kDottedTextSize];
    EXPECT_EQ(AskExternalAddress(&gateway, address, sizeof address), 1);
    EXPECT_STREQ(address, "198.51.100.7");
    EXPECT_EQ(Capacities, (std::vector<int>{kUpnpDescriptionSize, kUpnpAnswerSize}));
    // A description longer than its bound is none, and its gateway is asked nothing.
    DescriptionAnswer = DescriptionWith("/ctl/IPConn") + std::string(kUpnpDescriptionSize, ' ');
    ASSERT_EQ(FindUpnpGateway(&gateway), 1);
    EXPECT_EQ(gateway.described, 0);
    // An outside address longer than the caller's room is none.
    DescriptionAnswer = DescriptionWith("/ctl/IPConn");
    ASSERT_EQ(FindUpnpGateway(&gateway), 1);
    SoapAnswer = "HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress>" + std::string(40, '9') + "</NewExternalIPAddress>";
    EXPECT_EQ(AskExternalAddress(&gateway, address, sizeof address), 0);
    EXPECT_STREQ(address, "");
}

TEST_F(UpnpGatewayTest, ARefusalGivesTheGatewaysErrorCode) {
    SearchAnswers = {{kRouter, SearchAnswerFor("http://192.168.1.1:2869/rootDesc.xml")}};
    UpnpGateway gateway;
    ASSERT_EQ(FindUpnpGateway(&gateway), 1);
    struct Case {
        const char *name;
        std::string answer;
        int added;
        int fault;
    } cases[] = {
        {"taken", "HTTP/1.1 500 Internal Server Error\r\n\r\n<UPnPError><errorCode>718</errorCode></UPnPError>", 0,
         718},
        {"no code", "HTTP/1.1 500 Internal Server Error\r\n\r\n<UPnPError></UPnPError>", 0, 0},
        {"too long to be read", std::string(kUpnpAnswerSize, 'x'), 0, 0},
        {"taken in", "HTTP/1.1 200 OK\r\n\r\n<u:AddPortMappingResponse/>", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SoapAnswer = c.answer;
        Requests.clear();
        int fault = -1;
        EXPECT_EQ(AddPortMapping(&gateway, 28000, "192.168.1.2", 3600, &fault), c.added);
        EXPECT_EQ(fault, c.fault);
        ASSERT_EQ(Requests.size(), 1u);
        EXPECT_NE(Requests[0].find("<NewInternalClient>192.168.1.2</NewInternalClient>"), std::string::npos);
        EXPECT_NE(Requests[0].find("<NewLeaseDuration>3600</NewLeaseDuration>"), std::string::npos);
        EXPECT_NE(Requests[0].find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""),
                  std::string::npos);
    }
}

// The router thread's forward on both platforms: each of the gateway's answers to what it asks,
// and what the bridge then says and asks.
TEST_F(UpnpGatewayTest, TheForwardsOutcomeFollowsTheGatewaysAnswers) {
    const std::string address = "HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>";
    const std::string added = "HTTP/1.1 200 OK\r\n\r\n<u:AddPortMappingResponse/>";
    const std::string tooLong(kUpnpAnswerSize, 'x');
    struct Case {
        const char *name;
        std::string description;
        std::vector<std::string> answers;  // to GetExternalIPAddress, AddPortMapping, then what follows
        std::uint32_t routeSource;         // 0: the routing table does not say
        int result;
        const char *publicAddress;
        const char *holder;
        const char *reason;
        std::vector<const char *> asked;  // each POST's action and the lease it named
    } cases[] = {
        {"forwarded",
         DescriptionWith("/ctl/IPConn"),
         {address, added},
         kHome,
         ROUTER_FORWARDED,
         "198.51.100.7",
         "",
         "",
         {"GetExternalIPAddress", "AddPortMapping 3600"}},
        {"permanent forwards only",
         DescriptionWith("/ctl/IPConn"),
         {address, Refusal(725), added},
         kHome,
         ROUTER_FORWARDED,
         "198.51.100.7",
         "",
         "",
         {"GetExternalIPAddress", "AddPortMapping 3600", "AddPortMapping 0"}},
        {"no outside address told",
         DescriptionWith("/ctl/IPConn"),
         {tooLong, added},
         kHome,
         ROUTER_FORWARDED,
         "",
         "",
         "",
         {"GetExternalIPAddress", "AddPortMapping 3600"}},
        {"another host holds the port",
         DescriptionWith("/ctl/IPConn"),
         {address, Refusal(718), "HTTP/1.1 200 OK\r\n\r\n<NewInternalClient>192.168.1.23</NewInternalClient>"},
         kHome,
         ROUTER_TAKEN,
         "",
         "192.168.1.23",
         "",
         {"GetExternalIPAddress", "AddPortMapping 3600", "GetSpecificPortMappingEntry"}},
        {"refused",
         DescriptionWith("/ctl/IPConn"),
         {address, Refusal(501)},
         kHome,
         ROUTER_FAILED,
         "",
         "",
         "UPnP AddPortMapping refused: error 501",
         {"GetExternalIPAddress", "AddPortMapping 3600"}},
        {"an answer past its bound",
         DescriptionWith("/ctl/IPConn"),
         {address, tooLong},
         kHome,
         ROUTER_FAILED,
         "",
         "",
         "UPnP AddPortMapping: no whole answer",
         {"GetExternalIPAddress", "AddPortMapping 3600"}},
        {"a description past its bound",
         DescriptionWith("/ctl/IPConn") + std::string(kUpnpDescriptionSize, ' '),
         {},
         kHome,
         ROUTER_FAILED,
         "",
         "",
         "the router's UPnP description was not read whole",
         {}},
        {"the route to the router not told: the address asked with",
         DescriptionWith("/ctl/IPConn"),
         {address, added},
         0,
         ROUTER_FORWARDED,
         "198.51.100.7",
         "",
         "",
         {"GetExternalIPAddress", "AddPortMapping 3600"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SearchAnswers = {{kRouter, SearchAnswerFor("http://192.168.1.1:2869/rootDesc.xml")}};
        DescriptionAnswer = c.description;
        SoapAnswers = c.answers;
        World.routeSource = c.routeSource;
        Requests.clear();
        UpnpGateway gateway;
        RouterOutcome outcome{};
        ASSERT_EQ(ForwardByUpnp(&gateway, 28000, 3600, Ip(192, 168, 1, 9), &outcome), 1);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_STREQ(outcome.publicAddress, c.publicAddress);
        EXPECT_STREQ(outcome.holder, c.holder);
        EXPECT_STREQ(outcome.reason, c.reason);
        std::vector<std::string> asked;
        for (const std::string &request : Requests) {
            std::size_t action = request.find("SOAPAction: \"");
            if (action == std::string::npos) continue;
            std::size_t start = request.find('#', action) + 1;
            std::string named = request.substr(start, request.find('"', start) - start);
            std::size_t lease = request.find("<NewLeaseDuration>");
            if (lease != std::string::npos)
                named += " " + request.substr(lease + 18, request.find('<', lease + 18) - lease - 18);
            if (named.rfind("AddPortMapping", 0) == 0) {
                const char *client =
                    c.routeSource ? "<NewInternalClient>192.168.1.2<" : "<NewInternalClient>192.168.1.9<";
                EXPECT_NE(request.find(client), std::string::npos) << request;
            }
            asked.push_back(named);
        }
        EXPECT_EQ(asked, std::vector<std::string>(c.asked.begin(), c.asked.end()));
        // Nothing asks for the gateway's list of forwards, which may never end.
        for (const std::string &request : Requests)
            EXPECT_EQ(request.find("GetGenericPortMappingEntry"), std::string::npos);
    }
    SearchAnswers.clear();
    RouterOutcome untouched{};
    UpnpGateway gateway;
    EXPECT_EQ(ForwardByUpnp(&gateway, 28000, 3600, kHome, &untouched), 0) << "no answer to the search";
    EXPECT_EQ(untouched.result, 0);
}
