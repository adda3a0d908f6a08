// discovery: the Alpaca discovery responder on UDP.
#include "alpaca/discovery.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

static std::vector<int> sockets;
static int ipv6_socket = -1;  // the one that joins the group, if any
static int link_events = -1;  // netlink: interfaces and IPv6 addresses that come and go

static int bound_socket(int family, const sockaddr *addr, socklen_t len) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Keeps this socket to IPv6 traffic, since IPv4 has a socket of its own on the same port.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, addr, len) == 0) return fd;
    // close() may overwrite errno, and the caller needs the reason bind() failed.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Joins ff12::a1:9aca on the interface (again, when it has it already:
// the kernel then refuses, and nothing changes).
static void join_group(int fd, unsigned index) {
    ipv6_mreq group{};
    inet_pton(AF_INET6, "ff12::a1:9aca", &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = index;
    setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
}

// Joins the group on every interface there is now.
static void join_everywhere(int fd) {
    if (struct if_nameindex *names = if_nameindex()) {
        for (struct if_nameindex *i = names; i->if_index; i++) join_group(fd, i->if_index);
        if_freenameindex(names);
    }
}

// A netlink socket told of every interface that comes up and every IPv6
// address added; -1 where the host refuses it.
static int open_link_events() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) return fd;
    close(fd);
    return -1;
}

// Keeps the group joined on every interface: one that comes up (a
// hot-plugged adapter, a link up late at boot) or gets an IPv6 address
// joins it then. Where events were lost (the socket's buffer overran),
// every interface joins again.
static void follow_links(int events, int fd) {
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = recv(events, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                join_everywhere(fd);
                continue;
            }
            return;
        }
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == RTM_NEWLINK && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                const auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
                if (link->ifi_flags & IFF_UP) join_group(fd, static_cast<unsigned>(link->ifi_index));
            } else if (h->nlmsg_type == RTM_NEWADDR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                const auto *addr = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
                if (addr->ifa_family == AF_INET6) join_group(fd, addr->ifa_index);
            }
        }
    }
}

bool discovery_open(int port, bool ipv6) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = bound_socket(AF_INET, reinterpret_cast<sockaddr *>(&v4), sizeof v4);
    if (fd < 0) return false;
    sockets.push_back(fd);
    if (!ipv6) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr = in6addr_any;
    fd = bound_socket(AF_INET6, reinterpret_cast<sockaddr *>(&v6), sizeof v6);
    if (fd >= 0) {
        // Told of new interfaces first, so that none comes up unseen
        // between the list and the events.
        link_events = open_link_events();
        join_everywhere(fd);
        ipv6_socket = fd;
        sockets.push_back(fd);
    }
    return true;
}

static void answer(int fd, std::string reply) {
    char buf[512];
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            // These errors pass; any other ends the thread, and with it the answers on this
            // socket.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            return;
        }
        // A datagram cut to 512 bytes still cannot equal these 16 characters.
        if (std::string_view(buf, static_cast<size_t>(n)) != "alpacadiscovery1") continue;
        sendto(fd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), len);
    }
}

void discovery_start(int alpaca_port) {
    std::string reply = "{\"AlpacaPort\":" + std::to_string(alpaca_port) + "}";
    for (int fd : sockets) std::thread(answer, fd, reply).detach();
    if (link_events >= 0) std::thread(follow_links, link_events, ipv6_socket).detach();
}
