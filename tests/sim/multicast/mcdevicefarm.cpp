/*
 * Plays many multicast devices from one UDP socket and records what reaches them. open() makes the
 * sockets, start() launches two threads and stop() ends both through one pipe. The request thread
 * takes a datagram, logs it, builds the answers from the device list under the mutex, then sends
 * them unlocked so that tests can go on using the farm. The other thread reads IP packets from the
 * link and turns IGMP reports into join and leave events. Two counters, requests taken and
 * requests answered, let a test wait until no work is left.
 */
#include "mcdevicefarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace mcsim {

namespace {

// Status bytes travel XORed with this: status 0 goes out as 0xAA, status 1 as 0xAB.
constexpr uint8_t STATUS_MASK = 0xAA;
constexpr uint8_t CMD_SEARCH = 0x05;
constexpr uint8_t CMD_MC_W_PARAM = 0x06;

// Network byte order, as IP and IGMP headers carry addresses. Parameter blocks are little-endian
// and go through param_word instead.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

// Each word takes four bytes, low byte first, so ip, word 4, lies at bytes 16 to 19.
void make_param(uint8_t out[32], uint32_t sn, uint32_t sw_ver, uint32_t hw_ver, uint32_t model, uint32_t ip,
                uint32_t netmask, uint32_t gateway, uint32_t dns)
{
    const uint32_t words[8] = {sn, sw_ver, hw_ver, model, ip, netmask, gateway, dns};
    for (int i = 0; i < 8; ++i)
        put_le32(out + 4 * i, words[i]);
}

uint32_t param_word(const uint8_t *block, int index)
{
    const uint8_t *p = block + 4 * index;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The parameter block starts at byte 2, and 2 + 32 gives the minimum of 34. The size is tested
// first because the reads after it rely on it. Only the serial number decides, so two devices that
// share one both match.
bool write_meant_for(const SimDevice &device, const Bytes &request)
{
    return request.size() >= 34 && request[0] == CMD_MC_W_PARAM &&
           param_word(request.data() + 2, 0) == param_word(device.param, 0);
}

// Call it only for a request that write_meant_for accepted, since bytes 18 to 33 are read without
// another look at the size. A write_status that is not negative wins over status: with status 1
// and write_status 0 the write is taken and answered with 0.
int take_write(SimDevice &device, const Bytes &request)
{
    if (device.silent || device.on_write == OnWrite::Ignore)
        return -1;
    const int status = device.write_status >= 0 ? device.write_status : device.status;
    if (status != 0 || device.on_write == OnWrite::Forget)
        return status;
    // Only the settings: serial number, versions and model are the device's own.
    std::memcpy(device.param + 16, request.data() + 2 + 16, 16);
    // Word 4 is the ip just copied from bytes 18 to 21 of the request. With Take the block changes
    // as well, but the answers keep their old source.
    if (device.on_write == OnWrite::Move)
        device.address = param_word(device.param, 4);
    return status;
}

McDeviceFarm::McDeviceFarm() = default;

McDeviceFarm::~McDeviceFarm()
{
    // Both threads must have ended before the descriptors they poll are closed.
    stop();
    for (int fd : {m_sock, m_packet, m_stop[0], m_stop[1]})
        if (fd >= 0)
            close(fd);
}

bool McDeviceFarm::open(const std::string &iface)
{
    const unsigned index = if_nametoindex(iface.c_str());
    if (index == 0) {
        m_error = "no interface " + iface;
        return false;
    }
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1, zero = 0;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(MC_PORT);
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(MC_GROUP);
    join.imr_ifindex = int(index);
    // Membership and outgoing multicast are both tied to the one interface by its index. Loopback
    // is off so that the farm does not receive what it sends to the group itself.
    if (m_sock < 0 || setsockopt(m_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(m_sock, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        setsockopt(m_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
        setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_IF, &join, sizeof join) != 0 ||
        setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero) != 0) {
        m_error = std::string("device socket: ") + strerror(errno);
        return false;
    }
    const int ttl = 255;
    setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

    // A SOCK_DGRAM packet socket strips the link-layer header, so what is read from it begins at
    // the IP header. The offsets in watch_igmp rely on that.
    m_packet = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = int(index);
    if (m_packet < 0 || bind(m_packet, reinterpret_cast<sockaddr *>(&link), sizeof link) != 0) {
        m_error = std::string("link watch socket: ") + strerror(errno);
        return false;
    }
    return true;
}

void McDeviceFarm::start()
{
    // Does nothing without an open socket or while the request thread exists, so a thread object
    // is not assigned over a running thread.
    if (m_sock < 0 || m_thread.joinable())
        return;
    m_thread = std::thread([this] { run(); });
    m_igmp_thread = std::thread([this] { watch_igmp(); });
}

void McDeviceFarm::stop()
{
    // The byte is never read back, so the pipe stays readable and this one write ends both
    // threads. Once they are joined a second stop() does nothing, which lets the destructor call
    // it again.
    if (m_stop[1] >= 0 && m_thread.joinable()) {
        const char c = 'x';
        (void)!write(m_stop[1], &c, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_igmp_thread.joinable())
        m_igmp_thread.join();
}

// The returned index is what set, device and send_from take. It holds until clear_devices.
int McDeviceFarm::add(const SimDevice &device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.push_back(device);
    return int(m_devices.size()) - 1;
}

void McDeviceFarm::clear_devices()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.clear();
}

void McDeviceFarm::set(int index, const SimDevice &device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // at() throws std::out_of_range for an index that add did not return.
    m_devices.at(size_t(index)) = device;
}

SimDevice McDeviceFarm::device(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.at(size_t(index));
}

int McDeviceFarm::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_devices.size());
}

void McDeviceFarm::set_spread_ms(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spread_ms = ms;
}

void McDeviceFarm::set_answer_to_group(bool group)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_to_group = group;
}

std::vector<Datagram> McDeviceFarm::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Counts what is in the log now, requests from before the call included, so clear the log first to
// wait for new ones. Returns false when the time runs out with fewer than n.
bool McDeviceFarm::wait_requests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return m_requests.size() >= n; });
}

void McDeviceFarm::clear_requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

bool McDeviceFarm::wait_idle(int timeout_ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        int queued = 0;
        // The counters are compared rather than the log, because clear_requests empties the log
        // and leaves them alone. On a UDP socket SIOCINQ gives the size of the next waiting
        // datagram, or 0 when there is none.
        if (m_taken == m_answered && ioctl(m_sock, SIOCINQ, &queued) == 0 && queued == 0)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // Woken when a request is answered; one that arrives meanwhile is seen at the next
        // look.
        m_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
}

std::vector<IgmpEvent> McDeviceFarm::igmp_events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_igmp;
}

void McDeviceFarm::clear_igmp_events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_igmp.clear();
}

bool McDeviceFarm::send_from(int index, const Bytes &bytes, uint32_t to, uint16_t port)
{
    // device() returns a copy and has released the mutex before the send begins.
    return send_raw(device(index).address, bytes, to, port);
}

bool McDeviceFarm::send_raw(uint32_t from, const Bytes &bytes, uint32_t to, uint16_t port)
{
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    dest.sin_addr.s_addr = htonl(to);
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    // The source address is chosen per datagram, so one socket speaks for every device.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // ipi_spec_dst becomes the source address of this datagram. The interface index stays 0, which
    // asks for no particular interface.
    info.ipi_spec_dst.s_addr = htonl(from);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    const bool sent = sendmsg(m_sock, &msg, 0) == ssize_t(bytes.size());
    // Counts each datagram that was sent, unsolicited ones included.
    if (sent)
        ++m_sent;
    return sent;
}

// Blocks until `fd` has data (true) or the stop pipe is written or poll fails (false).
static bool wait_readable(int fd, int stop_fd)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Stop wins when both are ready, so data that keeps coming cannot delay the shutdown.
        if (fds[1].revents)
            return false;
        if (fds[0].revents & POLLIN)
            return true;
    }
}

void McDeviceFarm::run()
{
    uint8_t buf[2048];
    while (wait_readable(m_sock, m_stop[0])) {
        Datagram d;
        {
            // Taken off the socket and counted in one step: wait_idle must never look
            // between the two and see the request in neither place.
            std::lock_guard<std::mutex> lock(m_mutex);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_DONTWAIT because the mutex is held: if the datagram poll announced is gone, a
            // blocking read would stall all callers of the farm.
            const ssize_t n =
                recvfrom(m_sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
            // Empty datagrams are dropped here as well, which is what makes bytes[0] below valid.
            if (n <= 0)
                continue;
            d.from = ntohl(from.sin_addr.s_addr);
            d.port = ntohs(from.sin_port);
            d.bytes.assign(buf, buf + n);
            d.at_us = steady_us();
            if (d.bytes[0] != CMD_SEARCH && d.bytes[0] != CMD_MC_W_PARAM)
                continue; // another device's answer to the group, not a request
            m_requests.push_back(d);
            // Only requests are counted, since other datagrams skip the matching step on
            // m_answered.
            ++m_taken;
        }
        // Wakes wait_requests before the answers go out, so a test can act while they are still
        // being spread.
        m_changed.notify_all();
        handle(d);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counted even when no device answered, or the two counters would never meet again and
            // wait_idle would always time out.
            ++m_answered;
        }
        m_changed.notify_all();
    }
}

int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void McDeviceFarm::handle(const Datagram &request)
{
    struct Out {
        uint32_t from;
        Bytes bytes;
    };
    std::vector<Out> out;
    int spread_ms;
    uint32_t to;
    {
        // Spread, target and answers are all fixed under this lock, so a change made while the
        // answers go out counts from the next request on.
        std::lock_guard<std::mutex> lock(m_mutex);
        spread_ms = m_spread_ms;
        to = m_to_group ? MC_GROUP : request.from;
        const uint8_t cmd = request.bytes[0];
        for (SimDevice &d : m_devices) {
            if (d.silent)
                continue;
            Bytes answer;
            if (cmd == CMD_SEARCH) {
                answer = {cmd, uint8_t(d.status ^ STATUS_MASK)};
                answer.insert(answer.end(), d.param, d.param + 32);
            } else {
                if (!write_meant_for(d, request.bytes))
                    continue;
                // A device that moves answers from where it went.
                const int status = take_write(d, request.bytes);
                if (status < 0)
                    continue;
                answer = {cmd, uint8_t(status ^ STATUS_MASK)};
            }
            // A search answer has 34 bytes and a write answer 2, so a truncate_to of 10 shortens
            // only the search answer. With 0 an empty datagram is sent.
            if (d.truncate_to >= 0 && size_t(d.truncate_to) < answer.size())
                answer.resize(size_t(d.truncate_to));
            for (int i = 0; i < d.copies; ++i)
                out.push_back({d.address, answer});
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < out.size(); ++i) {
        // Five answers over 100 ms leave at 0, 25, 50, 75 and 100 ms. The times are counted from
        // one start, so a late send does not push back the rest, and asking for more than one
        // answer keeps the divisor above zero.
        if (spread_ms > 0 && out.size() > 1) {
            const auto at = start + std::chrono::microseconds(int64_t(spread_ms) * 1000 * int64_t(i) /
                                                              int64_t(out.size() - 1));
            std::this_thread::sleep_until(at);
        }
        // The asker's address is used but not its port: answers go to MC_PORT wherever the request
        // came from.
        send_raw(out[i].from, out[i].bytes, to, MC_PORT);
        m_last_answer_us = steady_us();
    }
}

void McDeviceFarm::watch_igmp()
{
    uint8_t buf[2048];
    while (wait_readable(m_packet, m_stop[0])) {
        const ssize_t n = recv(m_packet, buf, sizeof buf, 0);
        // 20 bytes is the shortest IPv4 header, and byte 9 holds the protocol.
        if (n < 20 || buf[9] != IPPROTO_IGMP)
            continue;
        // The kernel's receive time, not ours: on a loaded machine this thread may read a
        // report long after it crossed the link, and tests must tell old reports from new.
        timeval stamp{};
        if (ioctl(m_packet, SIOCGSTAMP, &stamp) != 0)
            gettimeofday(&stamp, nullptr);
        const int64_t at_ms = int64_t(stamp.tv_sec) * 1000 + stamp.tv_usec / 1000;
        // The low four bits count 32-bit words: 5 means 20 bytes, and 6 means 24, a header with
        // four bytes of options.
        const size_t ihl = size_t(buf[0] & 0x0F) * 4;
        // Eight bytes cover the type, the record count and the version 2 group address, so the
        // fixed offsets below stay inside what was received.
        if (size_t(n) < ihl + 8)
            continue;
        const uint32_t src = be32(buf + 12);
        const uint8_t *g = buf + ihl;
        const size_t glen = size_t(n) - ihl;
        std::vector<IgmpEvent> seen;
        if (g[0] == 0x22) { // version 3 report: a list of group records
            const size_t records = size_t(g[6]) << 8 | g[7];
            size_t at = 8;
            // Ends at the announced count or where no whole record header fits, whichever comes
            // first, so a wrong count cannot lead past the packet.
            for (size_t r = 0; r < records && at + 8 <= glen; ++r) {
                const uint8_t type = g[at];
                const size_t aux = g[at + 1];
                const size_t sources = size_t(g[at + 2]) << 8 | g[at + 3];
                const uint32_t group = be32(g + at + 4);
                // Exclude-mode records are memberships; an include record without sources
                // is a leave.
                if (type == 2 || type == 4)
                    seen.push_back({src, group, true, at_ms});
                else if ((type == 1 || type == 3) && sources == 0)
                    seen.push_back({src, group, false, at_ms});
                // A record is 8 bytes plus four per source and four per auxiliary word: two
                // sources and no auxiliary data move on by 16.
                at += 8 + sources * 4 + aux * 4;
            }
        } else if (g[0] == 0x16 || g[0] == 0x17) { // version 2 report / leave
            seen.push_back({src, be32(g + 4), g[0] == 0x16, at_ms});
        }
        if (seen.empty())
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_igmp.insert(m_igmp.end(), seen.begin(), seen.end());
    }
}

} // namespace mcsim
