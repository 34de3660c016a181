// The platform calls on Windows. CMake builds this file or platform_posix.cpp, never both.
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <mstcpip.h>
#include <windows.h>
#include <cerrno>
#include <cstring>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <stdio.h>
#include <string>
#include <time.h>

int sockets_startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void sockets_cleanup() { WSACleanup(); }

void console_add_mode(unsigned flags)
{
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD id : ids) {
        HANDLE h = GetStdHandle(id);
        DWORD mode = 0;
        if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
            SetConsoleMode(h, mode | flags);
    }
}

void thread_timers_precise() {}

void time_of_day(int64_t *seconds, int32_t *microseconds)
{
    // FILETIME counts 100 ns ticks since 1601-01-01; 11644473600 s separate that from 1970.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    *seconds = int64_t(ticks / 10000000ULL) - 11644473600LL;
    *microseconds = int32_t((ticks % 10000000ULL) / 10);
}

void socket_send_at_once(intptr_t fd)
{
    const BOOL on = TRUE;
    setsockopt(SOCKET(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

void socket_ack_now(intptr_t) {}

void socket_listen_queue_max(intptr_t fd) { listen(SOCKET(fd), SOMAXCONN); }

int socket_peer_address(intptr_t fd, unsigned char *out)
{
    sockaddr_storage peer = {};
    int len = sizeof peer;
    if (getpeername(SOCKET(fd), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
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

// WSARecvMsg would give the arrival interface, but not several datagrams at once: the
// caller's one-at-a-time reading is as good here.
int socket_receive_batch(intptr_t, ReceivedDatagram *, int) { return -1; }

int socket_set_blocking(intptr_t fd, bool blocking)
{
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(SOCKET(fd), FIONBIO, &mode) == 0 ? 0 : -1;
}

void socket_close(intptr_t fd) { closesocket(SOCKET(fd)); }

// Windows raises no signal on a send to a reset connection, and interrupts no call with
// one: the calls here are the plain Winsock ones.
int socket_send(intptr_t fd, const void *data, int size)
{
    const int n = send(SOCKET(fd), static_cast<const char *>(data), size, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int socket_receive(intptr_t fd, void *data, int size)
{
    const int n = recv(SOCKET(fd), static_cast<char *>(data), size, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void socket_shutdown(intptr_t fd) { shutdown(SOCKET(fd), SD_BOTH); }

int socket_wait(intptr_t fd, int events, int timeout_ms)
{
    WSAPOLLFD p = {};
    p.fd = SOCKET(fd);
    p.events =
        short(((events & SOCKET_READABLE) ? POLLRDNORM : 0) | ((events & SOCKET_WRITABLE) ? POLLWRNORM : 0));
    const int r = WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r == SOCKET_ERROR)
        return -1;
    if (r == 0)
        return 0;
    return ((p.revents & POLLRDNORM) ? SOCKET_READABLE : 0) |
           ((p.revents & POLLWRNORM) ? SOCKET_WRITABLE : 0) |
           ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? SOCKET_BROKEN : 0);
}

namespace {

// SIO_TCP_INFO and the TCP_INFO_v0 it fills. The SDK declares them only for builds that
// require Windows 10 1703; this program also starts on older systems, where the call fails.
#ifdef SIO_TCP_INFO
constexpr DWORD tcp_info_request = SIO_TCP_INFO;
#else
constexpr DWORD tcp_info_request = _WSAIORW(IOC_VENDOR, 39);
#endif
struct TcpInfoV0 {
    int state; // TCPSTATE: 0 closed
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us;
    ULONG min_rtt_us;
    ULONG bytes_in_flight;
    ULONG cwnd;
    ULONG snd_wnd;
    ULONG rcv_wnd;
    ULONG rcv_buf;
    ULONG64 bytes_out;
    ULONG64 bytes_in;
    ULONG bytes_reordered;
    ULONG bytes_retrans;
    ULONG fast_retrans;
    ULONG dup_acks_in;
    ULONG timeout_episodes;
    UCHAR syn_retrans;
};

} // namespace

int socket_acknowledged(intptr_t fd, uint64_t *acknowledged, bool *open)
{
    DWORD version = 0;
    TcpInfoV0 info = {};
    DWORD returned = 0;
    if (WSAIoctl(SOCKET(fd), tcp_info_request, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0 ||
        returned < sizeof info)
        return -1;
    // Windows counts what went onto the wire, not what was acknowledged: what went, less
    // what is still in flight, less the bytes that went twice. Should the sent count hold
    // no second sendings, this counts a retransmitted connection short: it then ends
    // unacknowledged at the stall limit, never acknowledged when it was not.
    const ULONG64 out = info.bytes_out;
    const ULONG64 not_yet = ULONG64(info.bytes_in_flight) + info.bytes_retrans;
    *acknowledged = out > not_yet ? out - not_yet : 0;
    *open = info.state != 0;
    return 0;
}

intptr_t socket_open_udp()
{
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return -1;
    // A datagram that met a closed port makes Windows fail the socket's next receive with
    // WSAECONNRESET (other systems report that only on connected sockets): turned off, so a
    // receive fails only for its own reasons.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return intptr_t(s);
}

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
    return bind(SOCKET(fd), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 ? 0 : -1;
}

int socket_send_to(intptr_t fd, const void *data, int size, uint32_t address, uint16_t port)
{
    const sockaddr_in peer = ipv4_address(address, port);
    const int n = sendto(SOCKET(fd), static_cast<const char *>(data), size, 0,
                         reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
    return n == SOCKET_ERROR ? -1 : n;
}

int socket_receive_datagram(intptr_t fd, void *data, int size, bool wait)
{
    // Winsock has no MSG_DONTWAIT: a blocking socket is looked at first.
    if (!wait) {
        const int ready = socket_wait(fd, SOCKET_READABLE, 0);
        if (ready < 0)
            return -1;
        if (ready == 0) {
            WSASetLastError(WSAEWOULDBLOCK);
            return -1;
        }
    }
    const int n = recv(SOCKET(fd), static_cast<char *>(data), size, 0);
    // A longer datagram fills the buffer and fails with WSAEMSGSIZE, its length untold.
    if (n == SOCKET_ERROR)
        return WSAGetLastError() == WSAEMSGSIZE ? size + 1 : -1;
    return n;
}

int socket_last_error() { return WSAGetLastError(); }

bool socket_would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

bool socket_interrupted() { return WSAGetLastError() == WSAEINTR; }

const char *socket_error_text(int error)
{
    thread_local char text[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   DWORD(error), 0, text, sizeof text, nullptr);
    if (n == 0) {
        snprintf(text, sizeof text, "Windows Sockets error %d", error);
        return text;
    }
    // The system's texts end with a full stop and a line break; strerror's have neither.
    size_t end = n;
    while (end > 0 &&
           (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '.'))
        --end;
    text[end] = '\0';
    return text;
}

int64_t process_id() { return int64_t(GetCurrentProcessId()); }

const char *null_device() { return "NUL"; }

int file_seek64(FILE *f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }

int64_t file_tell64(FILE *f) { return _ftelli64(f); }

OpenFileKind open_file_kind(FILE *f, int64_t *size)
{
    struct _stat64 st;
    if (_fstat64(_fileno(f), &st) != 0)
        return OpenFileKind::unknown;
    if (st.st_mode & _S_IFDIR)
        return OpenFileKind::directory;
    if (!(st.st_mode & _S_IFREG))
        return OpenFileKind::other;
    if (size)
        *size = int64_t(st.st_size);
    return OpenFileKind::regular;
}

bool utc_time(int64_t seconds, struct tm *out)
{
    const time_t t = time_t(seconds);
    return gmtime_s(out, &t) == 0;
}

// Private files and folders are a matter of the user's profile folder here; these keep
// the callers' flow and say what is missing.
int write_file_atomic(const char *, const void *, size_t, unsigned, bool) { return ENOSYS; }

bool file_is_private(const char *) { return true; }

int make_private_folder(const char *) { return ENOSYS; }

void copy_file_times(const char *, const char *) {}

std::string file_identity(const char *path)
{
    // A device name (COM3, \\.\COM3) is known by the device object it names; a serial
    // port opened to ask would be taken from whoever has it.
    const char *name = std::strncmp(path, "\\\\.\\", 4) == 0 ? path + 4 : path;
    if (std::strchr(name, '\\') == nullptr && std::strchr(name, '/') == nullptr &&
        std::strchr(name, ':') == nullptr) {
        char target[1024];
        if (QueryDosDeviceA(name, target, sizeof target) != 0)
            return std::string("d") + target;
    }
    // Anything else is its volume and index, read without asking for any access to it.
    const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known)
        return std::string();
    char text[64];
    snprintf(text, sizeof text, "f%lx:%lx:%lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
             static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return text;
}

namespace {

// Disk files, consoles and serial devices, pipes: what takes lines.
bool takes_lines(HANDLE h)
{
    const DWORD type = GetFileType(h);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

} // namespace

intptr_t file_append_open(const char *path, unsigned, int *error)
{
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end, as
    // O_APPEND does; FILE_READ_DATA lets a disk file's last byte be read, where this user
    // may.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (error)
            *error = FILE_APPEND_UNFIT;
        return -1;
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileA(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) {
            const DWORD code = GetLastError();
            *error = code == ERROR_ACCESS_DENIED ? EACCES
                     : code == ERROR_PIPE_BUSY   ? FILE_APPEND_NO_READER
                                                 : ENOENT;
        }
        return -1;
    }
    if (!takes_lines(h)) {
        CloseHandle(h);
        if (error)
            *error = FILE_APPEND_UNFIT;
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

int file_append_record(intptr_t handle, const void *data, size_t size)
{
    const HANDLE h = reinterpret_cast<HANDLE>(handle);
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    char last = '\n';
    LARGE_INTEGER length;
    if (disk && GetFileSizeEx(h, &length) && length.QuadPart > 0) {
        OVERLAPPED at = {};
        const uint64_t offset = uint64_t(length.QuadPart - 1);
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        // A handle without read access cannot tell: the line is written as it is.
        if (!ReadFile(h, &last, 1, &got, &at) || got != 1)
            last = '\n';
    }
    std::string line;
    line.reserve(size + 2);
    if (last != '\n')
        line += '\n';
    line.append(static_cast<const char *>(data), size);
    line += '\n';
    DWORD written = 0;
    if (!WriteFile(h, line.data(), DWORD(line.size()), &written, nullptr) && written == 0)
        return GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    // The fragment of a write that came up short gets its own line where one byte fits.
    if (written != line.size()) {
        WriteFile(h, "\n", 1, &written, nullptr);
        return ENOSPC;
    }
    // Pipes and consoles have no disk to wait for, and flushing a pipe waits for its reader.
    if (!disk)
        return 0;
    return FlushFileBuffers(h) ? 0 : EIO;
}

void file_append_close(intptr_t handle)
{
    if (handle >= 0)
        CloseHandle(reinterpret_cast<HANDLE>(handle));
}
