// UDP transport over BSD sockets. The socket layer's start-up and clean-up (needed on
// Windows only) go through the platform seam.
#include "transport.h"

#include "../src/trace.h"
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gx {

namespace {

// Largest piece handed to one sendto: what fits a 1500-byte Ethernet frame after the IP
// and UDP headers, with room for options.
const size_t SEND_PIECE = 1468;

sockaddr_in ipv4(uint32_t ip, int port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(uint16_t(port));
    return a;
}

void dotted(uint32_t ip, char *out, size_t size)
{
    std::snprintf(out, size, "%u.%u.%u.%u", unsigned(ip >> 24), unsigned(ip >> 16 & 255),
                  unsigned(ip >> 8 & 255), unsigned(ip & 255));
}

} // namespace

int udp_open(uint32_t local_ip, int port)
{
    if (sockets_startup() != 0)
        return fail(SOCKET_FAILED, "udp open", "socket layer start-up failed");
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        int err = errno;
        sockets_cleanup();
        return fail(SOCKET_FAILED, "udp open", "socket: %s", std::strerror(err));
    }
    sockaddr_in local = ipv4(local_ip, port);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        int err = errno;
        ::close(sock);
        sockets_cleanup();
        char addr[16];
        dotted(local_ip, addr, sizeof addr);
        return fail(SOCKET_FAILED, "udp open", "bind %s:%d: %s", addr, port, std::strerror(err));
    }
    return sock;
}

int udp_exchange(int sock, uint32_t peer_ip, int peer_port, uint8_t *frame, size_t req_len, size_t ans_len)
{
    if (ans_len > FRAME_SIZE)
        ans_len = FRAME_SIZE;
    // A late answer to an earlier, timed-out request must not pass for this one's.
    uint8_t stale[1];
    while (::recv(sock, stale, sizeof stale, MSG_DONTWAIT | MSG_TRUNC) >= 0)
        trace("udp exchange", "dropped a late datagram");

    sockaddr_in peer = ipv4(peer_ip, peer_port);
    size_t sent = 0;
    while (sent < req_len) {
        size_t piece = req_len - sent < SEND_PIECE ? req_len - sent : SEND_PIECE;
        // MSG_NOSIGNAL: a send must never be able to end the process.
        ssize_t n = ::sendto(sock, frame + sent, piece, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&peer),
                             sizeof peer);
        if (n <= 0) {
            char addr[16];
            dotted(peer_ip, addr, sizeof addr);
            return fail(XFER_NOT_SENT, "udp exchange", "sendto %s:%d: %s", addr, peer_port,
                        n < 0 ? std::strerror(errno) : "nothing sent");
        }
        sent += size_t(n);
    }
    std::memset(frame, 0, FRAME_SIZE);
    if (ans_len == 0)
        return 0;

    // poll rather than select: select cannot watch a descriptor above FD_SETSIZE and
    // writes past its set when asked to.
    pollfd p{sock, POLLIN, 0};
    int ready = ::poll(&p, 1, UDP_WAIT_MS);
    if (ready < 0)
        return fail(XFER_NO_ANSWER, "udp exchange", "poll: %s", std::strerror(errno));
    if (ready == 0 || !(p.revents & POLLIN))
        return fail(XFER_NO_ANSWER, "udp exchange", "no answer within the time-out");

    // Whoever sent the datagram, it is the answer: devices may answer from an address of
    // their own choosing. MSG_TRUNC makes the kernel report the datagram's full length, so
    // an answer longer than asked for is seen instead of silently cut.
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock, frame, ans_len, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0)
        return fail(XFER_NO_ANSWER, "udp exchange", "recvfrom: %s", std::strerror(errno));
    if (n == 0)
        return fail(XFER_NO_ANSWER, "udp exchange", "empty datagram");
    if (size_t(n) > ans_len) {
        std::memset(frame, 0, FRAME_SIZE);
        return fail(XFER_NO_ANSWER, "udp exchange", "answer of %zd bytes, %zu asked for", n, ans_len);
    }
    return int(n);
}

void udp_close(int sock)
{
    if (sock == -1)
        return;
    ::close(sock);
    sockets_cleanup();
}

namespace {

// Reads one dotted IPv4 address: four decimal parts of 1-3 digits, each 0-255, separated
// by dots. Advances `p` past it.
bool parse_ipv4(const char *&p, uint32_t &out)
{
    uint32_t ip = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + unsigned(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ip = ip << 8 | value;
    }
    out = ip;
    return true;
}

// "local:peer:netmask", nothing more and nothing less.
bool parse_udp_path(const char *path, uint32_t &local, uint32_t &peer, uint32_t &mask)
{
    const char *p = path;
    return parse_ipv4(p, local) && *p++ == ':' && parse_ipv4(p, peer) && *p++ == ':' && parse_ipv4(p, mask) &&
           *p == '\0';
}

// An open UDP peer: the socket bound to this host's address, and the device's address.
struct UdpLink {
    int sock = -1;
    uint32_t peer_ip = 0;
};

// `path` is "local:peer:netmask" (the netmask is read and not used).
void *open_link(const char *path)
{
    uint32_t local = 0, peer = 0, mask = 0;
    if (!parse_udp_path(path, local, peer, mask)) {
        trace("udp open", "\"%s\" is not local:peer:netmask", path);
        return nullptr;
    }
    const int sock = udp_open(local, UDP_PORT);
    if (sock < 0)
        return nullptr;
    return new UdpLink{sock, peer};
}

int exchange_link(void *link, uint8_t *frame, size_t req_len, size_t ans_len)
{
    const UdpLink *l = static_cast<const UdpLink *>(link);
    return udp_exchange(l->sock, l->peer_ip, UDP_PORT, frame, req_len, ans_len);
}

void close_link(void *link)
{
    UdpLink *l = static_cast<UdpLink *>(link);
    udp_close(l->sock);
    delete l;
}

} // namespace

const gx_transport_ops udp_transport = {GX_UDP, "UDP peer", nullptr, open_link, exchange_link, close_link};

} // namespace gx
