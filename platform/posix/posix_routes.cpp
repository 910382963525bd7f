// platform/posix/posix_routes.cpp: the route to an address, asked of the Linux kernel over
// rtnetlink (RTM_GETROUTE, what `ip route get` asks), so that policy rules and every table count
// as they do for the datagrams themselves.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/worker_gate.h"

struct RouteQuestion {
    nlmsghdr header;
    rtmsg route;
    rtattr destinationAttribute;
    std::uint32_t destination;  // network byte order
};
static_assert(sizeof(nlmsghdr) == 16 && sizeof(rtmsg) == 12 && sizeof(rtattr) == 4);
static_assert(offsetof(RouteQuestion, route) == NLMSG_HDRLEN);
static_assert(offsetof(RouteQuestion, destinationAttribute) == NLMSG_LENGTH(sizeof(rtmsg)));
static_assert(offsetof(RouteQuestion, destination) == offsetof(RouteQuestion, destinationAttribute) + RTA_LENGTH(0));
static_assert(sizeof(RouteQuestion) == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(4));

// The kernel's answer for one route is a few hundred bytes (its attributes, a cache entry's
// figures); a longer one is cut, which the kernel says (MSG_TRUNC) and the answer is not read.
constexpr int kRouteAnswerSize = 2048;
constexpr int kRouteWaitMs = 1000;  // the kernel answers at once; this only bounds a fault

// The answer's next hop, when `answer` is the route asked for; 1 when it could tell.
static int ReadRouteAnswer(const std::uint8_t *answer, int length, std::uint32_t sequence, std::uint32_t *gateway) {
    const nlmsghdr *header = reinterpret_cast<const nlmsghdr *>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(length)) || header->nlmsg_seq != sequence ||
        header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return 0;
    const rtmsg *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return 0;
    int left = static_cast<int>(RTM_PAYLOAD(header));
    *gateway = 0;
    for (const rtattr *attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) == sizeof *gateway)
            std::memcpy(gateway, RTA_DATA(attribute), sizeof *gateway);
        // A next hop of another family (an IPv4 route via an IPv6 router) is none this system can name.
        if (attribute->rta_type == RTA_VIA) return 0;
    }
    return 1;
}

int PlatformRouteGateway(std::uint32_t address, std::uint32_t *gateway) {
    *gateway = 0;
    static std::uint32_t sequence;
    RouteQuestion question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = RTM_GETROUTE;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.header.nlmsg_seq = ++sequence;
    question.route.rtm_family = AF_INET;
    question.route.rtm_dst_len = 32;
    question.destinationAttribute.rta_type = RTA_DST;
    question.destinationAttribute.rta_len = RTA_LENGTH(sizeof question.destination);
    question.destination = address;
    alignas(nlmsghdr) static std::uint8_t answer[kRouteAnswerSize];
    GateEnter();
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int ok = 0;
    if (fd >= 0) {
        timeval wait = {kRouteWaitMs / 1000, (kRouteWaitMs % 1000) * 1000};
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t got = -1;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
            sendto(fd, &question, sizeof question, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
                static_cast<ssize_t>(sizeof question))
            got = recv(fd, answer, sizeof answer, MSG_TRUNC);
        ok = got > 0 && got <= static_cast<ssize_t>(sizeof answer) &&
             ReadRouteAnswer(answer, static_cast<int>(got), question.header.nlmsg_seq, gateway);
        close(fd);
    }
    GateLeave();
    if (!ok) *gateway = 0;
    return ok;
}
