// A serial port for one program at a time, on POSIX systems. Linux lets any number of
// programs open a tty, and libserialport opens it with a plain open(2): no lock, no
// exclusive mode. Two programs on one port would read each other's answers and mix their
// requests on the line, a settings write landing in another program's exchange or in a
// firmware upgrade. So an open port is claimed, and one another program holds is refused:
//  - flock(): one holder among the programs on this library, root's included;
//  - the tty's exclusive mode (TIOCEXCL), which Qt's serial port sets as well: the kernel
//    then refuses every other open (EBUSY) but root's, and a port another program holds
//    that way is refused here too (TIOCGEXCL), root or not.
// libserialport also leaves the descriptor open across exec: a program the user starts
// would keep the port, and the claim, after this one closed it.
#include "transport.h"

#include "../src/trace.h"

#include <libserialport.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace gx {

namespace {

int port_fd(sp_port *port)
{
    int fd = -1;
    return sp_get_port_handle(port, &fd) == SP_OK ? fd : -1;
}

} // namespace

bool serial_claim(sp_port *port, const char *name)
{
    const int fd = port_fd(port);
    if (fd < 0) {
        trace("serial open", "%s: no descriptor to claim the port by", name);
        return false;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        trace("serial open", "%s: cannot keep the port from programs started later: %s", name,
              std::strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        trace("serial open", "%s: in use by another program (%s)", name, std::strerror(errno));
        return false;
    }
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        trace("serial open", "%s: cannot tell whether another program holds the port: %s", name,
              std::strerror(errno));
        return false;
    }
    if (exclusive) {
        trace("serial open", "%s: held exclusively by another program", name);
        return false;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        trace("serial open", "%s: cannot keep other programs off the port: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

// The lock goes with the descriptor; exclusive mode is the tty's and would outlive it
// while anything else keeps the tty open (a pty's other end, a program that opened it
// before the claim).
void serial_unclaim(sp_port *port)
{
    const int fd = port_fd(port);
    if (fd >= 0)
        ioctl(fd, TIOCNXCL);
}

} // namespace gx
