// UDP transport over the platform seam's sockets, which also starts and cleans up the
// socket layer (needed on Windows only).
#include "transport.h"

#include "../src/trace.h"
#include "platform.h"

#include <cstdio>
#include <cstring>

namespace gx {

namespace {

// Largest piece handed to one sendto: what fits a 1500-byte Ethernet frame after the IP
// and UDP headers, with room for options.
const size_t SEND_PIECE = 1468;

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
    const intptr_t sock = socket_open_udp();
    if (sock < 0) {
        int err = socket_last_error();
        sockets_cleanup();
        return fail(SOCKET_FAILED, "udp open", "socket: %s", socket_error_text(err));
    }
    if (socket_bind(sock, local_ip, uint16_t(port)) != 0) {
        int err = socket_last_error();
        socket_close(sock);
        sockets_cleanup();
        char addr[16];
        dotted(local_ip, addr, sizeof addr);
        return fail(SOCKET_FAILED, "udp open", "bind %s:%d: %s", addr, port, socket_error_text(err));
    }
    return int(sock);
}

int udp_exchange(int sock, uint32_t peer_ip, int peer_port, uint8_t *frame, size_t req_len, size_t ans_len)
{
    if (ans_len > FRAME_SIZE)
        ans_len = FRAME_SIZE;
    // A late answer to an earlier, timed-out request must not pass for this one's.
    uint8_t stale[1];
    while (socket_receive_datagram(sock, stale, sizeof stale, false) >= 0)
        trace("udp exchange", "dropped a late datagram");

    size_t sent = 0;
    while (sent < req_len) {
        size_t piece = req_len - sent < SEND_PIECE ? req_len - sent : SEND_PIECE;
        // socket_send_to raises no signal (MSG_NOSIGNAL): a send must never be able to end
        // the process.
        int n = socket_send_to(sock, frame + sent, int(piece), peer_ip, uint16_t(peer_port));
        if (n <= 0) {
            char addr[16];
            dotted(peer_ip, addr, sizeof addr);
            return fail(XFER_NOT_SENT, "udp exchange", "sendto %s:%d: %s", addr, peer_port,
                        n < 0 ? socket_error_text(socket_last_error()) : "nothing sent");
        }
        sent += size_t(n);
    }
    std::memset(frame, 0, FRAME_SIZE);
    if (ans_len == 0)
        return 0;

    // socket_wait polls rather than selects: select cannot watch a descriptor above
    // FD_SETSIZE and writes past its set when asked to.
    int ready = socket_wait(sock, SOCKET_READABLE, UDP_WAIT_MS);
    if (ready < 0)
        return fail(XFER_NO_ANSWER, "udp exchange", "poll: %s", socket_error_text(socket_last_error()));
    if (ready == 0 || !(ready & SOCKET_READABLE))
        return fail(XFER_NO_ANSWER, "udp exchange", "no answer within the time-out");

    // Whoever sent the datagram, it is the answer: devices may answer from an address of
    // their own choosing. The datagram's full length is reported (MSG_TRUNC), so an answer
    // longer than asked for is seen instead of silently cut.
    int n = socket_receive_datagram(sock, frame, int(ans_len), true);
    if (n < 0)
        return fail(XFER_NO_ANSWER, "udp exchange", "recvfrom: %s", socket_error_text(socket_last_error()));
    if (n == 0)
        return fail(XFER_NO_ANSWER, "udp exchange", "empty datagram");
    if (size_t(n) > ans_len) {
        std::memset(frame, 0, FRAME_SIZE);
        // Not %zu: MinGW checks formats against Microsoft's printf, whose older C library
        // (msvcrt) lacks it. At most FRAME_SIZE fits %u.
        return fail(XFER_NO_ANSWER, "udp exchange", "answer of %d bytes, %u asked for", n, unsigned(ans_len));
    }
    return n;
}

void udp_close(int sock)
{
    if (sock == -1)
        return;
    socket_close(sock);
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
