/*
 * gx.h - device access library for Mirelo devices.
 *
 * One set of nine calls reaches a device over a serial port, a USB HID interface or a UDP
 * peer. Every call runs at most one request/answer exchange and blocks until the answer
 * arrives or the transport's time-out passes (see "Time-outs" below).
 *
 * Usable from C (C99 or later) and C++. Link with `pkg-config --libs gx` (shared library
 * libgx.so) or, inside this source tree, with the CMake target `gxlib`.
 *
 * Calling order
 * -------------
 *   gx_init()              enumerate HID devices and serial ports into the device table
 *   gx_dev_list()          learn the names of what was found
 *   gx_open()              open one device; returns a handle (a table slot, 0-47)
 *   gx_r_info() / gx_r_param() / gx_w_param() / gx_relay()   any number of times
 *   gx_close()             close the handle
 *   gx_deinit()            at the end
 *
 * Results
 * -------
 * Every int-returning call reports with the codes below. They fall into three classes:
 *
 *   caller's mistake   GX_ERR_ARG, GX_ERR_CLOSED, GX_ERR_KIND, GX_ERR_RELAY_OP: nothing was
 *                      sent; fix the call.
 *   transport failure  GX_ERR_OPEN, GX_ERR_SEND, GX_ERR_NO_ANSWER: the system or the device
 *                      link failed (no such port, port busy, no permission, no answer in
 *                      time, read error).
 *   device's answer    1-255: the device understood the request and refused it with this
 *                      status; it is passed on unchanged. gx_r_param can also return a
 *                      short answer's length (see there).
 *
 * 0 always means success. GX_ERR_OPEN and GX_ERR_SEND share the value -1.
 *
 * Time-outs
 * ---------
 *   serial  up to 2000 ms to send the request, 2000 ms for the answer to start, then
 *           500 ms to receive the asked length: a silent device costs about 2.5 s, a
 *           stuck link at most 4.5 s.
 *   HID     2000 ms for the answer.
 *   UDP     2000 ms for the answer datagram.
 *
 * Transports
 * ----------
 *   GX_SERIAL  115200 baud, 8 data bits, no parity, 1 stop bit, no flow control. An open
 *              port is this program's alone: gx_open refuses a port another program holds
 *              (through this library, in exclusive mode as Qt's serial port keeps it, or
 *              locked with flock), and while it is open other programs' opens of it fail
 *              (on POSIX systems the tty's exclusive mode, which root may pass). It is
 *              not inherited by programs started meanwhile.
 *   GX_HID     USB vendor 0x2D28, product 0x5732, interface 1; requests go out as output
 *              report 0, padded with zero bytes to the length the device's report
 *              descriptor declares for it (on Linux read from sysfs at gx_open; when it
 *              cannot be read, a request goes out as it is). Opening reads the device's
 *              manufacturer, product and serial number strings, and also string 1 where
 *              the HID backend can read strings by index (not on Linux's hidraw).
 *   GX_UDP     port 60000 on both ends. The open path names three dotted IPv4 addresses
 *              separated by ':' - "local:peer:netmask", e.g.
 *              "192.168.1.10:192.168.1.20:255.255.255.0". The library binds the local
 *              address; the netmask is kept but not used. Any datagram that arrives on the
 *              bound socket is taken as the answer, whoever sent it.
 *
 * Device access on Linux
 * ----------------------
 * HID devices need read/write access to /dev/hidraw*: install the udev rule shipped with
 * the library (70-mirelo-gx.rules). Serial ports need membership of the `dialout` group.
 *
 * Tracing
 * -------
 * Set the environment variable GX_TRACE to any non-empty value other than "0" and every
 * failing path writes one line "gx: <call>: <what failed>" to standard error, with the
 * system's error text where there is one. Without it the library prints nothing.
 *
 * Thread safety
 * -------------
 * None. The device table is one global, unguarded table: call the library from one thread
 * at a time (or serialise the calls yourself). A handle must never be used from two
 * threads at once. Each call blocks its thread for at most the time-outs above.
 *
 * Memory
 * ------
 * The library allocates nothing that the caller owns and keeps no pointer passed to it
 * after a call returns. Output records are written only on success, and only within their
 * size.
 */
#ifndef GX_H
#define GX_H

#include <stddef.h>
#include <stdint.h>

/* Symbols of the shared library: only the nine calls below are exported. */
#if defined(_WIN32)
#if defined(GX_BUILD_SHARED)
#define GX_API __declspec(dllexport)
#elif defined(GX_USE_SHARED)
#define GX_API __declspec(dllimport)
#else
#define GX_API
#endif
#elif defined(__GNUC__)
#define GX_API __attribute__((visibility("default")))
#else
#define GX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants -------------------------------------------------------------------- */

/* Device kinds: the `kind` argument of gx_open() and the `kind` field of gx_dev. */
enum {
    GX_SERIAL = 0, /* serial port, opened by its name as listed by gx_dev_list() */
    GX_HID = 1,    /* USB HID device, opened by its serial number as listed */
    GX_UDP = 2     /* UDP peer, opened by "local:peer:netmask" (see "Transports") */
};

/* Result codes. */
enum {
    GX_OK = 0,
    GX_ERR_OPEN = -1,      /* gx_open failed: no such device, busy, refused, no answer */
    GX_ERR_SEND = -1,      /* the request could not be sent whole */
    GX_ERR_NO_ANSWER = -2, /* no answer within the time-out, or reading failed */
    GX_ERR_CLOSED = -3,    /* the handle has no open transport (never opened, or closed) */
    GX_ERR_ARG = -4,       /* handle outside 0-47, or a required pointer is NULL */
    GX_ERR_KIND = -5,      /* the handle's kind is unknown; also gx_r_info's short answer */
    GX_ERR_RELAY_OP = -10  /* gx_relay with an operation greater than 3 */
};

#define GX_MAX_DEVICES 48 /* slots in the device table; handles are 0 .. 47 */
#define GX_MAX_LIST 31    /* most entries gx_dev_list() writes */
#define GX_NAME_SIZE 32   /* bytes of gx_dev.name, terminating NUL included */

/* ---- Records ---------------------------------------------------------------------- */

/* One enumerated device, written by gx_dev_list(). 36 bytes. */
typedef struct gx_dev {
    char name[GX_NAME_SIZE]; /* port name, or the HID device's USB serial number in the
                                current locale's multibyte encoding; NUL-terminated */
    int32_t kind;            /* GX_SERIAL or GX_HID */
} gx_dev;

/* A device's parameter block. 32 bytes, eight unsigned 32-bit numbers in host order (they
   travel little-endian). IPv4 addresses hold the first dotted part in the most significant
   byte: 192.168.1.100 is 0xC0A80164. */
typedef struct gx_param {
    uint32_t sn;      /* serial number */
    uint32_t sw_ver;  /* software version word */
    uint32_t hw_ver;  /* hardware version word */
    uint32_t model;   /* model index */
    uint32_t ip;      /* IPv4 address */
    uint32_t netmask; /* IPv4 netmask */
    uint32_t gateway; /* IPv4 gateway */
    uint32_t dns;     /* IPv4 DNS server */
} gx_param;

#pragma pack(push, 1)
/* Device information, written by gx_r_info(). 18 bytes, packed: the fields are named by
   their offset; their meaning depends on the device. */
typedef struct gx_info {
    uint8_t byte0;
    uint8_t byte1;
    uint32_t word2;
    uint32_t word6;
    uint32_t word10;
    uint32_t word14;
} gx_info;
#pragma pack(pop)

/* Relay operations (gx_relay_req.op). */
enum {
    GX_RELAY_READ = 0,     /* sends byte1, op, word2 */
    GX_RELAY_WRITE = 1,    /* adds byte4, byte5 */
    GX_RELAY_DELAY = 2,    /* adds (byte4 * 2) | byte5, then word6 */
    GX_RELAY_MOMENTARY = 3 /* adds (byte4 * 2) | byte5 */
};

/* The same operations under the names the header first shipped them with. They stay for
 * code written against them and warn where the compiler can; define GX_NO_DEPRECATED to
 * leave them out. */
#ifndef GX_NO_DEPRECATED
#if defined(__GNUC__) || defined(__clang__)
#define GX_DEPRECATED_NAME(name) __attribute__((deprecated("use " #name)))
#else
#define GX_DEPRECATED_NAME(name)
#endif
enum {
    RELAY_READ GX_DEPRECATED_NAME(GX_RELAY_READ) = GX_RELAY_READ,
    RELAY_WRITE GX_DEPRECATED_NAME(GX_RELAY_WRITE) = GX_RELAY_WRITE,
    RELAY_DELAY GX_DEPRECATED_NAME(GX_RELAY_DELAY) = GX_RELAY_DELAY,
    RELAY_MOMENTARY GX_DEPRECATED_NAME(GX_RELAY_MOMENTARY) = GX_RELAY_MOMENTARY
};
#endif

/* A relay request, read by gx_relay(). 8 bytes. */
typedef struct gx_relay_req {
    uint8_t op;    /* GX_RELAY_READ .. GX_RELAY_MOMENTARY */
    uint8_t byte1; /* goes out before op */
    uint16_t word2;
    uint8_t byte4;
    uint8_t byte5;
    uint16_t word6;
} gx_relay_req;

/* The layouts are part of the binary interface: a compiler that lays them out otherwise
   must fail here rather than talk nonsense to a device or a caller. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define GX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define GX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define GX_STATIC_ASSERT(cond, msg)
#endif
GX_STATIC_ASSERT(sizeof(gx_dev) == 36, "gx_dev is 36 bytes");
GX_STATIC_ASSERT(offsetof(gx_dev, kind) == 32, "gx_dev.kind at 32");
GX_STATIC_ASSERT(sizeof(gx_param) == 32, "gx_param is 32 bytes");
GX_STATIC_ASSERT(offsetof(gx_param, ip) == 16, "gx_param.ip at 16");
GX_STATIC_ASSERT(offsetof(gx_param, dns) == 28, "gx_param.dns at 28");
GX_STATIC_ASSERT(sizeof(gx_info) == 18, "gx_info is 18 bytes");
GX_STATIC_ASSERT(offsetof(gx_info, word2) == 2, "gx_info.word2 at 2");
GX_STATIC_ASSERT(offsetof(gx_info, word14) == 14, "gx_info.word14 at 14");
GX_STATIC_ASSERT(sizeof(gx_relay_req) == 8, "gx_relay_req is 8 bytes");
GX_STATIC_ASSERT(offsetof(gx_relay_req, word2) == 2, "gx_relay_req.word2 at 2");
GX_STATIC_ASSERT(offsetof(gx_relay_req, byte4) == 4, "gx_relay_req.byte4 at 4");
GX_STATIC_ASSERT(offsetof(gx_relay_req, word6) == 6, "gx_relay_req.word6 at 6");

/* ---- Calls ------------------------------------------------------------------------ */

/*
 * Fills the device table: first the HID devices with vendor 0x2D28, product 0x5732 and
 * interface 1, in the order the system lists them, then the serial ports, until the 48
 * slots are full. Handles still open from an earlier session are closed first (without
 * telling their devices). Call it once before gx_open(); calling it again re-enumerates.
 *
 * Returns the number of serial ports put into the table (0 when none; a failed listing
 * counts as none). Never fails.
 */
GX_API int gx_init(void);

/*
 * Empties the device table. Handles still open are closed without telling their devices;
 * close them with gx_close() first if the devices should know.
 */
GX_API void gx_deinit(void);

/*
 * Writes one gx_dev per enumerated device, in table order, HID devices first.
 *
 * list: room for GX_MAX_LIST (31) entries; the call never writes more, even when the
 *       table holds more devices. Must not be NULL.
 *
 * Returns the number of entries written (0-31), or GX_ERR_ARG when list is NULL.
 */
GX_API int gx_dev_list(gx_dev *list);

/*
 * Opens a device and greets it; a device that does not greet back with status 0 is closed
 * again.
 *
 * kind: GX_SERIAL, GX_HID or GX_UDP.
 * path: GX_SERIAL - the port name exactly as gx_dev_list() gave it (case matters);
 *       GX_HID    - the serial number exactly as gx_dev_list() gave it;
 *       GX_UDP    - "local:peer:netmask", three dotted IPv4 addresses of four decimal
 *                   parts 0-255 each and nothing else (no spaces, no signs).
 *       Must not be NULL; NUL-terminated. Not kept after the call.
 *
 * A serial or HID device can be opened once at a time: a second gx_open() of the same
 * name fails until gx_close(). A UDP handle takes the first free slot.
 *
 * Returns the handle (0-47), or GX_ERR_OPEN (-1) for every failure: unknown kind, NULL or
 * malformed path, no such device, device already open, no free slot, the system refusing
 * the port, device or socket (permission, in use, bad address), a HID device whose
 * strings cannot be read, or no or a refusing answer to the greeting. Nothing stays open
 * after a failure.
 */
GX_API int gx_open(int kind, const char *path);

/*
 * Says goodbye to the device (its answer, if any, is not looked at), then closes the
 * handle, freeing its slot. Closing a handle that is not open does nothing.
 *
 * Returns 0, or GX_ERR_ARG when handle is outside 0-47.
 */
GX_API int gx_close(int handle);

/*
 * Reads the device information.
 *
 * info: receives the 18 bytes on success only. Must not be NULL.
 *
 * Returns 0, the device's status (1-255), GX_ERR_ARG (handle outside 0-47, info NULL),
 * or GX_ERR_KIND (-5) for everything else that went wrong: fewer than 20 answer bytes,
 * no answer, a closed handle - the transport's own code is not passed on here.
 */
GX_API int gx_r_info(int handle, gx_info *info);

/*
 * Reads the device's parameter block.
 *
 * param: receives the 32-byte block on success only. Must not be NULL.
 *
 * Returns 0; the device's status (1-255); the length (1-33) of an answer shorter than the
 * 34 bytes asked for, in which case param is untouched; GX_ERR_NO_ANSWER, GX_ERR_SEND,
 * GX_ERR_CLOSED, GX_ERR_KIND; or GX_ERR_ARG (handle outside 0-47, param NULL).
 */
GX_API int gx_r_param(int handle, gx_param *param);

/*
 * Writes the device's IPv4 settings: ip, netmask, gateway and dns of param are sent; the
 * other fields are ignored.
 *
 * param: read only. Must not be NULL.
 *
 * Returns 0; the device's status (1-255); 1 when the answer was a single byte;
 * GX_ERR_NO_ANSWER, GX_ERR_SEND, GX_ERR_CLOSED, GX_ERR_KIND; or GX_ERR_ARG (handle outside
 * 0-47, param NULL).
 */
GX_API int gx_w_param(int handle, const gx_param *param);

/*
 * Sends one relay request. The answer's payload is not handed back.
 *
 * req: read only. Must not be NULL.
 *
 * Returns 0; the device's status (1-255); 1 when the answer was a single byte;
 * GX_ERR_RELAY_OP (-10, nothing sent) when req->op is greater than 3; GX_ERR_NO_ANSWER,
 * GX_ERR_SEND, GX_ERR_CLOSED, GX_ERR_KIND; or GX_ERR_ARG (handle outside 0-47, req NULL).
 */
GX_API int gx_relay(int handle, const gx_relay_req *req);

#ifdef __cplusplus
}
#endif

#endif /* GX_H */
