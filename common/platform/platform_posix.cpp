// The platform calls on POSIX systems (Linux, the BSDs, macOS). CMake builds this file or
// platform_win.cpp, never both.
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#ifdef __linux__
// The kernel's own tcp_info: glibc's copy of it stops before the byte counts. It defines
// the same TCP_ options as <netinet/tcp.h>, which cannot be included beside it.
#include <linux/tcp.h>
#else
#include <netinet/tcp.h>
#endif
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

int sockets_startup() { return 0; }

void sockets_cleanup() {}

void console_add_mode(unsigned) {}

void time_of_day(int64_t *seconds, int32_t *microseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *microseconds = int32_t(ts.tv_nsec / 1000);
}

void socket_send_at_once(intptr_t fd)
{
    const int on = 1;
    setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void socket_ack_now(intptr_t fd)
{
#ifdef TCP_QUICKACK
    const int on = 1;
    setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

// Listening again on a listening socket only changes its queue length.
void socket_listen_queue_max(intptr_t fd) { listen(int(fd), SOMAXCONN); }

int socket_peer_address(intptr_t fd, unsigned char *out)
{
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(int(fd), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return 0;
    if (peer.ss_family == AF_INET) {
        memcpy(out, &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr, 4);
        return 4;
    }
    if (peer.ss_family != AF_INET6)
        return 0;
    const unsigned char *a = reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr.s6_addr;
    static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, v4_mapped, sizeof v4_mapped) == 0) {
        memcpy(out, a + 12, 4);
        return 4;
    }
    memcpy(out, a, 16);
    return 16;
}

void thread_timers_precise()
{
#ifdef __linux__
    // 1 ns: 0 would mean "the process's default" again.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

int socket_receive_batch(intptr_t fd, ReceivedDatagram *out, int count)
{
#ifdef __linux__
    constexpr int MAX = 64;
    count = count < MAX ? count : MAX;
    mmsghdr messages[MAX];
    iovec vectors[MAX];
    sockaddr_in senders[MAX];
    alignas(cmsghdr) unsigned char controls[MAX][CMSG_SPACE(sizeof(in_pktinfo))];
    for (int i = 0; i < count; ++i) {
        vectors[i] = {out[i].data, out[i].capacity};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    // MSG_TRUNC makes each length the datagram's own, so a longer one is not mistaken for
    // the part that fitted.
    int n;
    do {
        n = recvmmsg(int(fd), messages, unsigned(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        ReceivedDatagram &d = out[i];
        d.length = messages[i].msg_len;
        const sockaddr_in &sender = senders[i];
        d.from = sender.sin_family == AF_INET ? ntohl(sender.sin_addr.s_addr) : 0;
        d.from_port = sender.sin_family == AF_INET ? ntohs(sender.sin_port) : 0;
        d.arrival_interface = 0;
        d.destination = 0;
        msghdr &header = messages[i].msg_hdr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
                continue;
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            d.arrival_interface = info.ipi_ifindex;
            d.destination = ntohl(info.ipi_addr.s_addr);
        }
    }
    return n;
#else
    (void)fd;
    (void)out;
    (void)count;
    return -1;
#endif
}

int socket_set_blocking(intptr_t fd, bool blocking)
{
    const int flags = fcntl(int(fd), F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(int(fd), F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void socket_close(intptr_t fd) { close(int(fd)); }

int socket_send(intptr_t fd, const void *data, int size)
{
    ssize_t n;
    do {
        n = send(int(fd), data, size_t(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return int(n);
}

int socket_receive(intptr_t fd, void *data, int size)
{
    ssize_t n;
    do {
        n = recv(int(fd), data, size_t(size), 0);
    } while (n < 0 && errno == EINTR);
    return int(n);
}

void socket_shutdown(intptr_t fd) { shutdown(int(fd), SHUT_RDWR); }

int socket_wait(intptr_t fd, int events, int timeout_ms)
{
    pollfd p = {};
    p.fd = int(fd);
    p.events = short(((events & SOCKET_READABLE) ? POLLIN : 0) | ((events & SOCKET_WRITABLE) ? POLLOUT : 0));
    const int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r <= 0)
        return r;
    return ((p.revents & POLLIN) ? SOCKET_READABLE : 0) | ((p.revents & POLLOUT) ? SOCKET_WRITABLE : 0) |
           ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? SOCKET_BROKEN : 0);
}

int socket_acknowledged(intptr_t fd, uint64_t *acknowledged, bool *open)
{
#ifdef __linux__
    // The kernel's TCP_CLOSE state, which <linux/tcp.h> does not name: a reset, a time-out
    // or a close leaves the connection there, with its counts as they were.
    constexpr unsigned tcp_state_closed = 7;
    tcp_info info = {};
    socklen_t len = sizeof info;
    // tcpi_bytes_acked came with Linux 4.1; an older kernel gives a shorter answer.
    if (getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return -1;
    *acknowledged = info.tcpi_bytes_acked;
    *open = info.tcpi_state != tcp_state_closed;
    return 0;
#else
    (void)fd;
    (void)acknowledged;
    (void)open;
    return -1;
#endif
}

intptr_t socket_open_udp() { return socket(AF_INET, SOCK_DGRAM, 0); }

namespace {

sockaddr_in ipv4_address(uint32_t address, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

} // namespace

int socket_bind(intptr_t fd, uint32_t address, uint16_t port)
{
    const sockaddr_in local = ipv4_address(address, port);
    return bind(int(fd), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 ? 0 : -1;
}

int socket_send_to(intptr_t fd, const void *data, int size, uint32_t address, uint16_t port)
{
    const sockaddr_in peer = ipv4_address(address, port);
    ssize_t n;
    do {
        n = sendto(int(fd), data, size_t(size), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&peer),
                   sizeof peer);
    } while (n < 0 && errno == EINTR);
    return int(n);
}

int socket_receive_datagram(intptr_t fd, void *data, int size, bool wait)
{
    // MSG_TRUNC makes the kernel report the datagram's full length.
    const int flags = MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT);
    ssize_t n;
    do {
        n = recv(int(fd), data, size_t(size), flags);
    } while (n < 0 && errno == EINTR);
    return int(n);
}

int socket_last_error() { return errno; }

bool socket_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool socket_interrupted() { return errno == EINTR; }

const char *socket_error_text(int error) { return strerror(error); }

int64_t process_id() { return int64_t(getpid()); }

const char *null_device() { return "/dev/null"; }

int file_seek64(FILE *f, int64_t offset, int whence) { return fseeko(f, off_t(offset), whence); }

int64_t file_tell64(FILE *f) { return int64_t(ftello(f)); }

OpenFileKind open_file_kind(FILE *f, int64_t *size)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return OpenFileKind::unknown;
    if (S_ISDIR(st.st_mode))
        return OpenFileKind::directory;
    if (!S_ISREG(st.st_mode))
        return OpenFileKind::other;
    if (size)
        *size = int64_t(st.st_size);
    return OpenFileKind::regular;
}

bool utc_time(int64_t seconds, struct tm *out)
{
    const time_t t = time_t(seconds);
    return gmtime_r(&t, out) != nullptr;
}

namespace {

bool write_all(int fd, const unsigned char *p, size_t left)
{
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

} // namespace

int write_file_atomic(const char *path, const void *data, size_t size, unsigned mode, bool overwrite)
{
    if (!overwrite && access(path, F_OK) == 0)
        return EEXIST;
    // The temporary file sits beside the target, so the rename stays on one file system.
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd =
        mkstemp(&tmp[0]); // created 0600 whatever the umask: a private file is never readable by others
    if (fd < 0)
        return errno;
    bool ok = fchmod(fd, mode_t(mode)) == 0 &&
              write_all(fd, static_cast<const unsigned char *>(data), size) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // link() refuses an existing name atomically (the temporary name is dropped after);
    // rename() replaces it.
    if (ok) {
        ok = (overwrite ? rename(tmp.c_str(), path) : link(tmp.c_str(), path)) == 0;
        saved = errno;
        // Folders without hard links (FAT media): fall back to a check just before the rename.
        if (!ok && !overwrite && (saved == EPERM || saved == EOPNOTSUPP || saved == ENOSYS)) {
            if (access(path, F_OK) == 0)
                saved = EEXIST;
            else if (rename(tmp.c_str(), path) == 0)
                return 0;
            else
                saved = errno;
        }
    }
    if (!ok || !overwrite)
        unlink(tmp.c_str());
    return ok ? 0 : saved;
}

bool file_is_private(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & 077) == 0;
}

int make_private_folder(const char *path) { return chmod(path, 0700) == 0 ? 0 : errno; }

void copy_file_times(const char *from, const char *to)
{
    struct stat st;
    if (stat(from, &st) != 0)
        return;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, to, times, 0);
}

std::string file_identity(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return std::string();
    // A device is its number, whichever node names it; a file is its place on its volume.
    char text[64];
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        snprintf(text, sizeof text, "%c%llx", S_ISCHR(st.st_mode) ? 'c' : 'b',
                 static_cast<unsigned long long>(st.st_rdev));
    else
        snprintf(text, sizeof text, "f%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino));
    return text;
}

namespace {

bool takes_lines(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode) || S_ISCHR(mode); }

} // namespace

intptr_t file_append_open(const char *path, unsigned mode, int *error)
{
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    // A block device or a socket is never opened for writing: a line written to a disk
    // would land on its first sector.
    if (exists && !takes_lines(st.st_mode)) {
        if (error)
            *error = FILE_APPEND_UNFIT;
        return -1;
    }
    // Without O_NONBLOCK, opening a named pipe waits until a reader comes, perhaps for ever;
    // with it, a pipe nobody reads fails at once (ENXIO). O_NOCTTY: a terminal given as the
    // record never becomes this program's controlling terminal.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode_t(mode));
    if (fd < 0) {
        if (error)
            *error = errno == ENXIO && exists && S_ISFIFO(st.st_mode) ? FILE_APPEND_NO_READER : errno;
        return -1;
    }
    // What was opened is checked again: the path may have been replaced in between.
    if (fstat(fd, &st) != 0 || !takes_lines(st.st_mode)) {
        close(fd);
        if (error)
            *error = FILE_APPEND_UNFIT;
        return -1;
    }
    // A reader that is slow is waited for, as by any writer to a pipe or a terminal.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Whether a regular file ends in a line end is read from it, so it is opened once more
    // for reading too where this user may (the same file, known by its identity); without
    // that, lines are written as they are.
    if (S_ISREG(st.st_mode)) {
        const int rw = open(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY);
        struct stat again;
        if (rw >= 0 && fstat(rw, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
            close(fd);
            fd = rw;
        } else if (rw >= 0) {
            close(rw);
        }
    }
    return fd;
}

int file_append_record(intptr_t handle, const void *data, size_t size)
{
    const int fd = int(handle);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    const bool regular = S_ISREG(st.st_mode);
    char last = '\n';
    // A descriptor opened for writing only cannot tell (EBADF): the line is written as it is.
    if (regular && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    std::string line;
    line.reserve(size + 2);
    if (last != '\n')
        line += '\n';
    line.append(static_cast<const char *>(data), size);
    line += '\n';
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    // Writing the rest with a second call could put another appender's record in between.
    if (size_t(n) != line.size()) {
        // The fragment gets its own line where there is room for one byte; where there is
        // not, the next appender's line end goes first.
        do {
            n = write(fd, "\n", 1);
        } while (n < 0 && errno == EINTR);
        return ENOSPC;
    }
    if (!regular)
        return 0;
    return fdatasync(fd) == 0 ? 0 : errno;
}

void file_append_close(intptr_t handle)
{
    if (handle >= 0)
        close(int(handle));
}
