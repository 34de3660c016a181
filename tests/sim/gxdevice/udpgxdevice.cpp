/*
 * Runs a simulated device on a UDP socket with a thread of its own. The constructor binds the
 * socket, makes a stop pipe and starts the thread, which hands each datagram to the core and sends
 * one datagram back per burst, waiting out a burst's delay first. The destructor writes to the
 * pipe and joins the thread before it closes any descriptor. A separate helper moves the caller
 * into a fresh network namespace and brings loopback up there.
 */
#include "udpgxdevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gxsim {

namespace {

// Returns a bound socket that the caller must close, or -1 when the text is not dotted IPv4 or the
// bind fails. Port 0 lets the kernel pick a free one.
int boundSocket(const std::string &ip, int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace

UdpGxDevice::UdpGxDevice(const std::string &ip, int port)
{
    m_sock = boundSocket(ip, port);
    if (m_sock < 0)
        return;
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
        // Without the pipe the thread could not be stopped, so the socket is given up too and ok()
        // answers false.
        close(m_sock);
        m_sock = -1;
        return;
    }
    m_thread = std::thread([this] { run(); });
}

UdpGxDevice::~UdpGxDevice()
{
    if (m_thread.joinable()) {
        char c = 0;
        (void)!write(m_stop[1], &c, 1);
        m_thread.join();
    }
    for (int fd : {m_sock, m_answerSock, m_stop[0], m_stop[1]})
        if (fd >= 0)
            close(fd);
}

bool UdpGxDevice::setAnswerFrom(const std::string &ip)
{
    if (m_answerSock >= 0)
        close(m_answerSock);
    m_answerSock = ip.empty() ? -1 : boundSocket(ip, 0);
    return ip.empty() || m_answerSock >= 0;
}

void UdpGxDevice::run()
{
    for (;;) {
        pollfd p[2] = {{m_sock, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the socket, so waiting requests cannot hold up the destructor.
        if (p[1].revents)
            return;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(m_sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            continue;
        const int out = m_answerSock >= 0 ? m_answerSock : m_sock;
        for (const Burst &b : m_core.answer(Bytes(buf, buf + n))) {
            if (b.delayMs > 0) {
                // The delay is a wait on the stop pipe, so even a long one ends once the
                // destructor writes.
                pollfd s{m_stop[0], POLLIN, 0};
                if (poll(&s, 1, b.delayMs) > 0)
                    return;
            }
            sendto(out, b.bytes.data(), b.bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
        }
    }
}

bool enterPrivateLoopback()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    if (up) {
        req.ifr_flags = short(req.ifr_flags | IFF_UP);
        up = ioctl(s, SIOCSIFFLAGS, &req) == 0;
    }
    close(s);
    return up;
}

} // namespace gxsim
