/*
 * Plays a device on the master side of a pseudo-terminal. The constructor opens the pair, sets the
 * line raw, makes a stop pipe and only then starts the thread, so run() finds its descriptors in
 * place. The thread gathers bytes, cuts them into requests, has m_core answer each and writes the
 * bursts back. The destructor wakes it through the pipe and joins it before closing the
 * descriptors.
 */
#include "ptygxdevice.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace gxsim {

PtyGxDevice::PtyGxDevice()
{
    char name[128] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = name;
    // Raw on both ends from the start, so no byte is translated before the library sets
    // the line up.
    termios t{};
    if (tcgetattr(m_slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
    }
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    // Without the stop pipe the thread could not be ended, so the pty is given up and ok() turns
    // false.
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
        close(m_master);
        close(m_slave);
        m_master = m_slave = -1;
        return;
    }
    m_thread = std::thread([this] { run(); });
}

PtyGxDevice::~PtyGxDevice()
{
    if (m_thread.joinable()) {
        // The byte's value does not matter; run() leaves as soon as the read end shows an event.
        char c = 0;
        (void)!write(m_stop[1], &c, 1);
        m_thread.join();
    }
    for (int fd : {m_master, m_slave, m_stop[0], m_stop[1]})
        if (fd >= 0)
            close(fd);
}

void PtyGxDevice::run()
{
    Bytes pending;
    for (;;) {
        pollfd p[2] = {{m_master, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        if (p[0].revents & POLLIN) {
            uint8_t buf[512];
            ssize_t n = read(m_master, buf, sizeof buf);
            if (n > 0)
                pending.insert(pending.end(), buf, buf + n);
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            // No slave end open right now (cannot happen while m_slave is held); back off.
            poll(nullptr, 0, 10);
            continue;
        }
        for (;;) {
            // One read may bring part of a request or several. Whole ones are taken off the front;
            // with 3 bytes held and 5 needed, the 3 wait for the next read.
            size_t need = GxDeviceCore::requestLength(pending.data(), pending.size());
            if (need == 0 || pending.size() < need)
                break;
            Bytes request(pending.begin(), pending.begin() + long(need));
            pending.erase(pending.begin(), pending.begin() + long(need));
            for (const Burst &b : m_core.answer(request)) {
                if (b.delayMs > 0) {
                    // The pause must end early when the device is torn down.
                    pollfd s{m_stop[0], POLLIN, 0};
                    if (poll(&s, 1, b.delayMs) > 0)
                        return;
                }
                size_t off = 0;
                while (off < b.bytes.size()) {
                    // A write may take only part of a burst; the loop goes on from there.
                    ssize_t w = write(m_master, b.bytes.data() + off, b.bytes.size() - off);
                    if (w <= 0)
                        break;
                    off += size_t(w);
                }
            }
        }
    }
}

} // namespace gxsim
