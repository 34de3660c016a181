/*
 * Carries out libserialport calls with open, termios, poll, read and write on real descriptors,
 * while a test sets the port list, forces failures and reads back what was asked for. The usual
 * path is a port by name or from the list, then sp_open, sp_set_config and timed reads and writes,
 * or a wait on an event set built from the open port. Name and descriptor belong to each sp_port;
 * the knobs, the statistics and the last error are shared by all ports.
 */
#include "spstandin.h"

#include <libserialport.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// fd is -1 while the port is closed; the calls that need an open port test for that.
struct sp_port {
    std::string name;
    int fd = -1;
};

// -1 marks a setting never given. sp_set_config does not skip such a setting, so a config with one
// left out is refused with SP_ERR_SUPP.
struct sp_port_config {
    int baudrate = -1, bits = -1, stopbits = -1;
    int parity = -1, flowcontrol = -1;
};

namespace gxsim {

namespace {

std::mutex m;
std::vector<std::string> portList;
bool listFails = false;
bool refuseConfig = false;
SpStats stats;
int lastErrno = 0;

// Keeps the error number for sp_last_error_message. It takes no lock, as sp_list_ports and
// sp_set_config call it with m held and a std::mutex cannot be locked twice by one thread. Answers
// such as SP_ERR_ARG and SP_ERR_SUPP do not pass here and leave the earlier error standing.
sp_return failWith(int err)
{
    lastErrno = err;
    return SP_ERR_FAIL;
}

// Rounds down to whole milliseconds: 1.9 ms gives 1, 0.9 ms gives 0. A deadline already past gives
// 0, since poll would take a negative number as a wait without limit.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

} // namespace

void spSetPortList(const std::vector<std::string> &names, bool fail)
{
    std::lock_guard<std::mutex> lock(m);
    portList = names;
    listFails = fail;
}

void spRefuseConfig(bool refuse)
{
    std::lock_guard<std::mutex> lock(m);
    refuseConfig = refuse;
}

SpStats spStats()
{
    std::lock_guard<std::mutex> lock(m);
    SpStats s = stats;
    // Counts descriptors, not ports: opening one port twice and closing it once leaves 1, for the
    // descriptor the second open dropped.
    s.openPorts = stats.opens - stats.closes;
    return s;
}

// Call it with the ports closed: closing a port opened before the reset would be counted without
// its open. The last error is kept.
void spReset()
{
    std::lock_guard<std::mutex> lock(m);
    portList.clear();
    listFails = false;
    refuseConfig = false;
    stats = SpStats();
}

} // namespace gxsim

using namespace gxsim;

extern "C" {

sp_return sp_list_ports(sp_port ***list_ptr)
{
    std::lock_guard<std::mutex> lock(m);
    if (!list_ptr)
        return SP_ERR_ARG;
    *list_ptr = nullptr;
    if (listFails)
        return failWith(EIO);
    // One place more than there are names; calloc leaves it null, and that ends the list. With no
    // names the caller still gets an array, holding only the null.
    auto **list = static_cast<sp_port **>(std::calloc(portList.size() + 1, sizeof(sp_port *)));
    for (size_t i = 0; i < portList.size(); ++i)
        list[i] = new sp_port{portList[i], -1};
    *list_ptr = list;
    return SP_OK;
}

// The ports were made with new and the array with calloc, hence the two ways of freeing. No
// descriptor is closed here.
void sp_free_port_list(sp_port **ports)
{
    if (!ports)
        return;
    for (sp_port **p = ports; *p; ++p)
        delete *p;
    std::free(ports);
}

// The pointer leads into the port itself, so it ends with the port and must not be freed.
char *sp_get_port_name(const sp_port *port)
{
    return port ? const_cast<char *>(port->name.c_str()) : nullptr;
}

sp_return sp_get_port_by_name(const char *portname, sp_port **port_ptr)
{
    if (!port_ptr)
        return SP_ERR_ARG;
    *port_ptr = nullptr;
    if (!portname)
        return SP_ERR_ARG;
    // Only asks whether the path exists. One that is missing fails with ENOENT; one that is no
    // terminal is found out by tcgetattr in sp_open.
    struct stat st;
    if (stat(portname, &st) != 0)
        return failWith(errno);
    *port_ptr = new sp_port{portname, -1};
    return SP_OK;
}

void sp_free_port(sp_port *port) { delete port; }

// Debian's libserialport 0.1.1 on Linux opens with a plain open(2): no lock, no TIOCEXCL,
// so a port opens any number of times, in this process and in others, and each open has
// a descriptor of its own. The descriptor is not closed on exec. A port structure that is
// open already is opened afresh, its earlier descriptor dropped but left open. Then the
// port goes raw (below); a pty's missing modem lines, which make the real open fail, are
// not looked at.
sp_return sp_open(sp_port *port, sp_mode flags)
{
    if (!port || unsigned(flags) > SP_MODE_READ_WRITE)
        return SP_ERR_ARG;
    // Read-write has both bits set, so it is tested first; the SP_MODE_READ test would otherwise
    // catch it and open read-only.
    const int access = flags == SP_MODE_READ_WRITE ? O_RDWR
                       : (flags & SP_MODE_READ)    ? O_RDONLY
                       : (flags & SP_MODE_WRITE)   ? O_WRONLY
                                                   : O_RDONLY;
    // O_NONBLOCK keeps reads and writes from waiting in the kernel, so that poll can keep the time
    // limits. O_NOCTTY keeps the port from becoming the controlling terminal.
    port->fd = open(port->name.c_str(), access | O_NOCTTY | O_NONBLOCK);
    if (port->fd < 0)
        return failWith(errno);
    // Its own settings on every open: raw input and output, the receiver on, modem status
    // ignored, hang-up on close, reads that do not wait. Its round trip of the flow control
    // settings leaves IXANY set exactly when IXON is.
    termios t{};
    bool ok = tcgetattr(port->fd, &t) == 0;
    if (ok) {
        t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL);
        t.c_iflag = (t.c_iflag & IXON) ? (t.c_iflag | IXANY) : (t.c_iflag & ~tcflag_t(IXANY));
        t.c_oflag &= ~tcflag_t(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | NLDLY | CRDLY |
                               TABDLY | BSDLY | VTDLY | FFDLY);
        t.c_cflag |= CREAD | CLOCAL | HUPCL;
        t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | IEXTEN);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ok = tcsetattr(port->fd, TCSANOW, &t) == 0;
    }
    if (!ok) {
        // Saved first, because close may change errno.
        const int err = errno;
        close(port->fd);
        port->fd = -1;
        return failWith(err);
    }
    std::lock_guard<std::mutex> lock(m);
    ++stats.opens;
    return SP_OK;
}

// A failed close(2) leaves the port open, as the real one does.
sp_return sp_close(sp_port *port)
{
    if (!port || port->fd < 0)
        return SP_ERR_ARG;
    if (close(port->fd) != 0)
        return failWith(errno);
    // Makes a second sp_close answer SP_ERR_ARG instead of closing a number that may by then
    // belong to another file.
    port->fd = -1;
    std::lock_guard<std::mutex> lock(m);
    ++stats.closes;
    return SP_OK;
}

// The descriptor, -1 (and SP_OK all the same) for a port that is not open.
sp_return sp_get_port_handle(const sp_port *port, void *result_ptr)
{
    if (!port || !result_ptr)
        return SP_ERR_ARG;
    *static_cast<int *>(result_ptr) = port->fd;
    return SP_OK;
}

sp_return sp_new_config(sp_port_config **config_ptr)
{
    if (!config_ptr)
        return SP_ERR_ARG;
    *config_ptr = new sp_port_config;
    return SP_OK;
}

void sp_free_config(sp_port_config *config) { delete config; }

// This setter and the four after it only store the value; sp_set_config judges it.
sp_return sp_set_config_baudrate(sp_port_config *c, int v)
{
    if (!c)
        return SP_ERR_ARG;
    c->baudrate = v;
    return SP_OK;
}

sp_return sp_set_config_bits(sp_port_config *c, int v)
{
    if (!c)
        return SP_ERR_ARG;
    c->bits = v;
    return SP_OK;
}

sp_return sp_set_config_stopbits(sp_port_config *c, int v)
{
    if (!c)
        return SP_ERR_ARG;
    c->stopbits = v;
    return SP_OK;
}

sp_return sp_set_config_parity(sp_port_config *c, sp_parity v)
{
    if (!c)
        return SP_ERR_ARG;
    c->parity = v;
    return SP_OK;
}

sp_return sp_set_config_flowcontrol(sp_port_config *c, sp_flowcontrol v)
{
    if (!c)
        return SP_ERR_ARG;
    c->flowcontrol = v;
    return SP_OK;
}

sp_return sp_set_config(sp_port *port, const sp_port_config *c)
{
    if (!port || port->fd < 0 || !c)
        return SP_ERR_ARG;
    {
        std::lock_guard<std::mutex> lock(m);
        // Refused before anything is noted, so the statistics keep the settings of the call
        // before.
        if (refuseConfig)
            return failWith(EINVAL);
        // Noted ahead of the check below, so a test sees refused values too: 9600 baud is
        // recorded, then answered with SP_ERR_SUPP.
        stats.baudrate = c->baudrate;
        stats.bits = c->bits;
        stats.stopbits = c->stopbits;
        stats.parity = c->parity;
        stats.flowcontrol = c->flowcontrol;
    }
    if (c->baudrate != 115200 || c->bits != 8 || c->stopbits != 1 || c->parity != SP_PARITY_NONE ||
        c->flowcontrol != SP_FLOWCONTROL_NONE)
        return SP_ERR_SUPP; // the only line the simulated devices speak
    termios t{};
    if (tcgetattr(port->fd, &t) != 0)
        return failWith(errno);
    // Also sets VMIN to 1, so from here on an empty read of the non-blocking descriptor fails with
    // EAGAIN, where after sp_open alone it could give 0.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // cfmakeraw clears IXON but not the other two, and sp_open may have set IXANY.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (tcsetattr(port->fd, TCSANOW, &t) != 0)
        return failWith(errno);
    return SP_OK;
}

sp_return sp_flush(sp_port *port, sp_buffer buffers)
{
    if (!port || port->fd < 0)
        return SP_ERR_ARG;
    // An input flush drops bytes received but not yet read, an output flush those written but not
    // yet sent.
    int which = buffers == SP_BUF_BOTH ? TCIOFLUSH : buffers == SP_BUF_INPUT ? TCIFLUSH : TCOFLUSH;
    if (tcflush(port->fd, which) != 0)
        return failWith(errno);
    std::lock_guard<std::mutex> lock(m);
    ++stats.flushes;
    return SP_OK;
}

// Returns the number of bytes written, which is below count when time runs out: 4 if only 4 of 10
// were taken. A time-out of 0 waits without limit. An error gives SP_ERR_FAIL even if some bytes
// have gone out.
sp_return sp_blocking_write(sp_port *port, const void *buf, size_t count, unsigned int timeout_ms)
{
    if (!port || port->fd < 0 || (!buf && count))
        return SP_ERR_ARG;
    {
        std::lock_guard<std::mutex> lock(m);
        stats.lastWriteTimeout = timeout_ms;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(port->fd, static_cast<const char *>(buf) + done, count - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return failWith(errno);
        pollfd p{port->fd, POLLOUT, 0};
        // Checked after the write, so at least one attempt is made however short the time-out.
        if (timeout_ms && remainingMs(deadline) == 0)
            break;
        poll(&p, 1, timeout_ms ? remainingMs(deadline) : -1);
    }
    return sp_return(done);
}

// Waits for the full count, not for the first bytes: if 20 of 64 arrive, it returns 20 only once
// the time-out is over. A time-out of 0 waits until all are there.
sp_return sp_blocking_read(sp_port *port, void *buf, size_t count, unsigned int timeout_ms)
{
    if (!port || port->fd < 0 || (!buf && count))
        return SP_ERR_ARG;
    {
        std::lock_guard<std::mutex> lock(m);
        stats.lastReadTimeout = timeout_ms;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(port->fd, static_cast<char *>(buf) + done, count - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        // Neither 0 bytes, EAGAIN nor EINTR ends the read; each means nothing yet.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return failWith(errno);
        if (timeout_ms && remainingMs(deadline) == 0)
            break;
        pollfd p{port->fd, POLLIN, 0};
        poll(&p, 1, timeout_ms ? remainingMs(deadline) : -1);
    }
    return sp_return(done);
}

sp_return sp_new_event_set(sp_event_set **result_ptr)
{
    if (!result_ptr)
        return SP_ERR_ARG;
    // Zeroed, so the first realloc in sp_add_port_events starts from null pointers and a count of
    // 0.
    auto *set = static_cast<sp_event_set *>(std::calloc(1, sizeof(sp_event_set)));
    *result_ptr = set;
    return SP_OK;
}

// Stores the descriptor's number, not the port, so the set must be built after sp_open and built
// again once the port is reopened.
sp_return sp_add_port_events(sp_event_set *set, const sp_port *port, sp_event mask)
{
    if (!set || !port || port->fd < 0)
        return SP_ERR_ARG;
    auto *fds = static_cast<int *>(std::realloc(set->handles, (set->count + 1) * sizeof(int)));
    auto *masks = static_cast<sp_event *>(std::realloc(set->masks, (set->count + 1) * sizeof(sp_event)));
    // realloc has already freed the old block when it succeeds, so each new pointer is stored even
    // if the other call failed. The count then stays as it was and the set remains usable.
    if (fds)
        set->handles = fds;
    if (masks)
        set->masks = masks;
    if (!fds || !masks)
        return SP_ERR_MEM;
    fds[set->count] = port->fd;
    masks[set->count] = mask;
    ++set->count;
    return SP_OK;
}

// Event, time-out and signal all give SP_OK, so the caller learns what happened only by reading or
// writing. A time-out of 0 waits without limit.
sp_return sp_wait(sp_event_set *set, unsigned int timeout_ms)
{
    if (!set)
        return SP_ERR_ARG;
    {
        std::lock_guard<std::mutex> lock(m);
        stats.lastWaitTimeout = timeout_ms;
    }
    std::vector<pollfd> p;
    for (unsigned i = 0; i < set->count; ++i) {
        short ev = 0;
        if (set->masks[i] & SP_EVENT_RX_READY)
            ev |= POLLIN;
        if (set->masks[i] & SP_EVENT_TX_READY)
            ev |= POLLOUT;
        p.push_back({static_cast<int *>(set->handles)[i], ev, 0});
    }
    // Like the real library: a time-out is not an error.
    if (poll(p.data(), p.size(), timeout_ms ? int(timeout_ms) : -1) < 0 && errno != EINTR)
        return failWith(errno);
    return SP_OK;
}

// The descriptors in the set still belong to their ports and stay open.
void sp_free_event_set(sp_event_set *set)
{
    if (!set)
        return;
    std::free(set->handles);
    std::free(set->masks);
    std::free(set);
}

// Hands out a copy, which the caller releases with sp_free_error_message.
char *sp_last_error_message(void)
{
    std::lock_guard<std::mutex> lock(m);
    return strdup(std::strerror(lastErrno));
}

void sp_free_error_message(char *message) { std::free(message); }

} // extern "C"
