// discovery: the Alpaca discovery responder on UDP.
#include "alpaca/discovery.h"

#include <arpa/inet.h>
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

static int bound_socket(int family, const sockaddr *addr, socklen_t len) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, addr, len) == 0) return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Joins ff12::a1:9aca on every interface that does multicast.
static void join_group(int fd) {
    ipv6_mreq group{};
    if (inet_pton(AF_INET6, "ff12::a1:9aca", &group.ipv6mr_multiaddr) != 1) return;
    if (struct if_nameindex *names = if_nameindex()) {
        for (struct if_nameindex *i = names; i->if_index; i++) {
            group.ipv6mr_interface = i->if_index;
            setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
        }
        if_freenameindex(names);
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
        join_group(fd);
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
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            return;
        }
        if (std::string_view(buf, static_cast<size_t>(n)) != "alpacadiscovery1") continue;
        sendto(fd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), len);
    }
}

void discovery_start(int alpaca_port) {
    std::string reply = "{\"AlpacaPort\":" + std::to_string(alpaca_port) + "}";
    for (int fd : sockets) std::thread(answer, fd, reply).detach();
}
