// The few calls that differ between Windows and POSIX systems, kept in one place so the
// rest of the code never needs an #ifdef for them: platform_posix.cpp and platform_win.cpp
// implement them, and CMake builds the one for the system. No Qt here, so the firmware
// loader and the device library use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct tm;

// Starts the socket layer (Windows Sockets 2.2). POSIX sockets need no start-up, so
// elsewhere this does nothing. Returns 0 on success. Every successful call is paired
// with one sockets_cleanup().
int sockets_startup();
void sockets_cleanup();

// Adds `flags` to the console mode of the standard input, output and error handles
// (on Windows, 0x0004 turns on virtual-terminal processing of colour sequences).
// Terminals elsewhere interpret colour sequences already, so this does nothing.
void console_add_mode(unsigned flags);

// UTC wall clock: seconds since 1970-01-01 00:00:00 and the microseconds within them.
void time_of_day(int64_t *seconds, int32_t *microseconds);

// Lets the calling thread's timers fire as close to their time as the system allows. Linux
// lets a thread's timers run up to 50 microseconds late so it can wake it for several at
// once; a serial upgrade waits 10 ms before each of hundreds of blocks, and that slack
// adds up to seconds over a station's day. Elsewhere nothing: Windows has no such slack.
void thread_timers_precise();

// TCP tuning for a server that writes whole TLS records, on a connected socket (a socket
// descriptor, or a SOCKET on Windows). Failures are ignored: each is an optimisation.
// Sends each record at once instead of holding a short one back for the peer's
// acknowledgement (Nagle's rule).
void socket_send_at_once(intptr_t fd);
// Acknowledges what has arrived now rather than after the delayed-acknowledgement timer,
// where the system offers that (Linux); elsewhere nothing.
void socket_ack_now(intptr_t fd);
// Lets a listening socket queue as many connections as the system allows, not the few
// a library chose.
void socket_listen_queue_max(intptr_t fd);

// The peer's address of a connected socket: 4 bytes for IPv4 (also when it reached an
// IPv6 socket as an IPv4-mapped address), 16 for IPv6, most significant byte first; 0
// when it cannot be told (the peer has already gone). `out` holds at least 16 bytes.
int socket_peer_address(intptr_t fd, unsigned char *out);

// One datagram taken off an IPv4 UDP socket by socket_receive_batch. The caller points
// `data` at `capacity` bytes; the rest is filled in.
struct ReceivedDatagram {
    unsigned char *data = nullptr;
    size_t capacity = 0;
    size_t length = 0; // the datagram's whole length; only `capacity` bytes of a
                       // longer one are in `data`
    uint32_t from = 0; // the sender's IPv4 address, first dotted part most significant
    uint16_t from_port = 0;
    int arrival_interface = 0; // the interface it came in on; 0 when not known
    uint32_t destination = 0;  // the address it was sent to (a group, or one of ours); 0 when not known
};
// Takes up to `count` datagrams that are already waiting on a UDP socket, in one system
// call where the system has one (recvmmsg), without waiting for more. The arrival
// interface and destination are known when the socket asks for packet information
// (IP_PKTINFO). Returns how many were taken: 0 when none wait, -1 when the system has no
// such call (the caller reads one at a time) or the socket failed.
int socket_receive_batch(intptr_t fd, ReceivedDatagram *out, int count);

// Switches a socket between blocking and non-blocking; 0, or -1 on failure.
int socket_set_blocking(intptr_t fd, bool blocking);
void socket_close(intptr_t fd);

// Sends up to `size` bytes on a connected socket: how many went, or -1 on failure
// (socket_would_block() when a non-blocking socket has no room). Never raises a signal:
// on POSIX systems a send to a peer that has reset the connection raises SIGPIPE, whose
// default action ends the process, so every send asks for none (MSG_NOSIGNAL) and the
// failure stays an error return (EPIPE); Windows has no such signal. A send that a signal
// interrupted before anything went is made again.
int socket_send(intptr_t fd, const void *data, int size);
// Receives up to `size` bytes from a connected socket: how many came, 0 once the peer has
// closed its side, or -1 on failure (socket_would_block() when nothing waits on a
// non-blocking socket). A receive that a signal interrupted before anything came is made
// again.
int socket_receive(intptr_t fd, void *data, int size);
// Shuts a connected socket down both ways (SHUT_RDWR; SD_BOTH on Windows) without closing
// it: a thread waiting on it wakes up and its next send or receive fails or reads the end.
// Safe while another thread uses the descriptor, which stays valid until socket_close().
void socket_shutdown(intptr_t fd);

// What socket_wait waits for, and what it found.
enum SocketEvents : int {
    SOCKET_READABLE = 1, // something to receive, or the peer's end
    SOCKET_WRITABLE = 2, // room to send
    SOCKET_BROKEN = 4,   // hung up, an error pending, or not a socket: the next call says which
};
// Waits until a socket is readable or writable, as `events` asks (SOCKET_READABLE,
// SOCKET_WRITABLE or both), for at most `timeout_ms` milliseconds (0 only looks, a
// negative time waits without limit). poll() (WSAPoll() on Windows), so unlike select()
// it watches a descriptor of any number. Returns the asked-for events that are ready,
// with SOCKET_BROKEN added (or alone) when the socket can no longer become so; 0 when the
// time ran out; -1 when the wait failed. A wait that a signal cut short fails too, with
// socket_interrupted() true: the caller may wait again for the time that is left.
int socket_wait(intptr_t fd, int events, int timeout_ms);

// How much of what was sent on a connected TCP socket the peer's TCP has acknowledged:
// *acknowledged bytes of data, counted from the connection's first, and *open false once
// the connection can acknowledge nothing more (reset, timed out, closed): what is not
// acknowledged by then never will be. An acknowledgement says the bytes reached the
// peer's system, not that its program has read them; it is the most a sender can know.
// Linux tells it by TCP_INFO, Windows by SIO_TCP_INFO (Windows 10 1703 and later). 0, or
// -1 when the system cannot tell.
int socket_acknowledged(intptr_t fd, uint64_t *acknowledged, bool *open);

// An IPv4 UDP socket, not yet bound: the descriptor (a SOCKET on Windows), or -1 on
// failure. sockets_startup() comes first.
intptr_t socket_open_udp();
// Binds a socket to a local IPv4 address and port, both in host order (the address's
// first dotted part most significant; 0 for every address, port 0 for one the system
// picks). 0, or -1 on failure.
int socket_bind(intptr_t fd, uint32_t address, uint16_t port);
// Sends `size` bytes as one datagram to `address`:`port` (host order) without raising a
// signal, as socket_send. How many went, or -1 on failure.
int socket_send_to(intptr_t fd, const void *data, int size, uint32_t address, uint16_t port);
// Takes one datagram, whoever sent it, off a UDP socket into `data`, at most `size` bytes
// of it. Returns the datagram's whole length, so a longer one is seen instead of silently
// cut (only `size` bytes of it are in `data`): POSIX systems tell it (MSG_TRUNC); Windows
// does not, and a longer datagram there counts as `size` + 1 bytes. -1 on failure. With
// `wait` false it never waits: -1 with socket_would_block() when no datagram is there
// (MSG_DONTWAIT; on Windows a look with WSAPoll() first).
int socket_receive_datagram(intptr_t fd, void *data, int size, bool wait);

// The error of this thread's last failed socket call: errno, or WSAGetLastError() on
// Windows. Read it before another call that may fail (closing the socket, say).
int socket_last_error();
// True when this thread's last failed socket call failed only because it would have had
// to wait: nothing to receive, or no room to send, on a non-blocking socket (EAGAIN or
// EWOULDBLOCK; WSAEWOULDBLOCK).
bool socket_would_block();
// True when a signal interrupted this thread's last failed socket call before it did
// anything (EINTR). Windows has no such signals: there only a cancelled blocking call
// (WSAEINTR) says so.
bool socket_interrupted();
// The system's text for a socket error from socket_last_error() (strerror; on Windows
// FormatMessage, in a buffer of the calling thread that its next call here reuses).
const char *socket_error_text(int error);

// This process's id as the system numbers processes (getpid; GetCurrentProcessId on
// Windows): a name no other running process has.
int64_t process_id();
// The device that swallows whatever is written to it: "/dev/null", or "NUL" on Windows.
const char *null_device();

// Positions and offsets in files larger than 2 GiB, as fseek/ftell would give them.
int file_seek64(FILE *f, int64_t offset, int whence);
int64_t file_tell64(FILE *f);

// What an open file is. A folder opens for reading on POSIX systems, so a reader that
// wants a file's bytes asks first.
enum class OpenFileKind { regular, directory, other, unknown };
// The kind of the file `f` is open on, and for a regular file its size in bytes in *size
// (when size is not null). unknown when the system cannot tell.
OpenFileKind open_file_kind(FILE *f, int64_t *size = nullptr);

// The UTC calendar time of `seconds` since 1970; false when it cannot be expressed.
bool utc_time(int64_t seconds, struct tm *out);

// Writes a file with permissions `mode` (0600 for a private one), atomically: another
// program sees the old file or the whole new one, never a part, and a private file is
// never readable by others, not even for a moment. With `overwrite` false an existing file
// is left alone (EEXIST). 0, or the system's error code.
int write_file_atomic(const char *path, const void *data, size_t size, unsigned mode, bool overwrite);
// True when no one but the owner may read or write the file.
bool file_is_private(const char *path);
// Restricts an existing folder to its owner (0700); 0 or the system's error code.
int make_private_folder(const char *path);
// Gives `to` the access and modification times of `from`, where the system can.
void copy_file_times(const char *from, const char *to);

// Which file or device `path` leads to, links followed, as a name that two paths share
// exactly when they lead to one file or one device: a device node and a link to it, two
// nodes of one device, two hard links of one file. Empty when the path leads nowhere (it
// is missing, a dangling link, or out of this user's reach). For comparing only: the text
// means nothing to a person.
std::string file_identity(const char *path);

// A file that records are appended to, one line each, by this program and maybe by others
// at the same time (two stations writing one log on a shared folder): a regular file, a pipe
// or a character device (a terminal, /dev/stdout). Opens `path` for appending, links
// followed, creating a regular file with permissions `mode` (less the umask) when it is
// missing: a handle, or -1 with the reason in *error, a code of the system's or one of
// FileAppendError. Anything else is refused before it is opened for writing; so is a named
// pipe that no program reads yet, rather than waiting for one.
intptr_t file_append_open(const char *path, unsigned mode, int *error);
// Codes of file_append_open besides the system's (which are positive).
enum FileAppendError : int {
    FILE_APPEND_UNFIT = -1,     // a folder, a block device, a socket: nothing that takes lines
    FILE_APPEND_NO_READER = -2, // a named pipe that no program has open for reading
};
// Appends one record, `size` bytes of text without a line end, as one line. It goes with one
// write, so another appender's record never lands inside it. Where a regular file does not
// end in a line end (an appender that came up short), the write begins with one, so the
// whole record never shares a line with a fragment. Returns once a regular file has it on
// the disk, so a crash or power cut after it loses nothing (pipes and terminals have no
// disk to wait for). 0, or the system's error code: ENOSPC for a write that came up short,
// after which a line end is tried so that the fragment ends its own line.
int file_append_record(intptr_t handle, const void *data, size_t size);
void file_append_close(intptr_t handle);
