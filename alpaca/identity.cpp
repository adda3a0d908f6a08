// identity: the machine's key, the instance's text and the UUID of both.
#include "alpaca/identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "alpaca/journal.h"

// This program's application id: machines' keys for it are its own.
static constexpr sd_id128_t app_id = SD_ID128_MAKE(0b, 19, c2, a9, 59, 85, 49, cd, ac, 0f, 38, c0, 55, 6d, 87, 8e);

static const char key_file[] = "unique-key";

// dir and its missing parents, as mkdir -p makes them.
static bool make_dirs(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

static std::optional<sd_id128_t> read_key(const std::string &path) {
    std::ifstream file(path);
    std::string text;
    sd_id128_t key;
    if (file >> text && sd_id128_from_string(text.c_str(), &key) == 0 && !sd_id128_is_null(key)) return key;
    return std::nullopt;
}

// Writes key to path whole or not at all (a new file renamed over it).
static bool write_key(const std::string &path, sd_id128_t key) {
    std::string part = path + ".new";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    char text[SD_ID128_STRING_MAX];
    sd_id128_to_string(key, text);
    std::string line = std::string(text) + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(part.c_str(), path.c_str()) == 0;
    if (!ok) unlink(part.c_str());
    return ok;
}

// The key of the state directory, made and kept there at the first start.
static sd_id128_t kept_key(const std::string &dir) {
    std::string path = dir + "/" + key_file;
    if (!dir.empty()) {
        if (std::optional<sd_id128_t> key = read_key(path)) return *key;
    }
    sd_id128_t key;
    if (sd_id128_randomize(&key) < 0) {
        // No random source at all: the time and the process, at least distinct per start.
        uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
        memcpy(key.bytes, &t, sizeof t);
    }
    if (dir.empty()) {
        journal_say("shutterd-alpaca: no machine id and no state directory: the UniqueID holds for this run only");
    } else if (!make_dirs(dir) || !write_key(path, key)) {
        journal_say("shutterd-alpaca: no machine id, and cannot keep a key in %s: %s; the UniqueID holds for this "
                    "run only",
                    path.c_str(), strerror(errno));
    }
    return key;
}

static sd_id128_t machine_key(const std::string &state_dir) {
    sd_id128_t key;
    if (sd_id128_get_machine_app_specific(app_id, &key) == 0) return key;
    return kept_key(state_dir);
}

static bool loopback(const sockaddr *a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    return a->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
}

// "host:port" of the service as resolved: "loopback" for an address of this
// host's own loopback, else the lowest IPv4 address, else the lowest IPv6
// one, with the port as a number.
static std::string resolved(const char *host, const char *port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int err = getaddrinfo(host, port, &hints, &list);
    if (err != 0) {
        journal_say("shutterd-alpaca: cannot resolve %s now (%s): the UniqueID is made from the name as given", host,
                    gai_strerror(err));
        std::string name = host;
        for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return name + ":" + port;
    }
    // Each address as its bytes, which compare as numbers do.
    std::vector<std::string> v4, v6;
    bool local = false;
    unsigned number = 0;
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            number = ntohs(a->sin_port);
            v4.emplace_back(reinterpret_cast<const char *>(&a->sin_addr), sizeof a->sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            number = ntohs(a->sin6_port);
            v6.emplace_back(reinterpret_cast<const char *>(&a->sin6_addr), sizeof a->sin6_addr);
        }
        local = local || loopback(ai->ai_addr);
    }
    freeaddrinfo(list);
    std::string at = "loopback";
    if (!local && (!v4.empty() || !v6.empty())) {
        int family = v4.empty() ? AF_INET6 : AF_INET;
        const std::vector<std::string> &some = v4.empty() ? v6 : v4;
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(family, std::min_element(some.begin(), some.end())->data(), text, sizeof text);
        at = text;
    } else if (!local) {
        at = host;
    }
    return at + ":" + std::to_string(number);
}

// FNV-1a, 64 bits, from the given start.
static uint64_t fnv1a(uint64_t h, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

std::string unique_id_of(int device_number, int alpaca_port, const char *host, const char *port,
                         const std::string &state_dir) {
    sd_id128_t key = machine_key(state_dir);
    std::string instance = "dome " + std::to_string(device_number) + " on port " + std::to_string(alpaca_port) +
                           " for shutterd at " + resolved(host, port);
    // The key and the instance in one text, hashed from two starts: 128 bits.
    std::string text(reinterpret_cast<const char *>(key.bytes), sizeof key.bytes);
    text += instance;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    uint64_t halves[2] = {fnv1a(0xcbf29ce484222325ULL, p, text.size()), fnv1a(0x84222325cbf29ce4ULL, p, text.size())};
    unsigned char b[16];
    for (int i = 0; i < 8; i++) {
        b[i] = static_cast<unsigned char>(halves[0] >> (56 - 8 * i));
        b[8 + i] = static_cast<unsigned char>(halves[1] >> (56 - 8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x80);  // version 8
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
    char uuid[37];
    snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return uuid;
}
