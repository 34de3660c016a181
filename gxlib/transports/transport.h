// The one interface the device table sees of its transports. Each transport lives in a
// file of its own (serial.cpp, hid.cpp, udp.cpp) and offers the same operations through
// one gx_transport_ops instance: enumerate (where devices can be found), open, exchange
// one request for one answer, close. A new transport is a new file with its instance and
// one row in gx.cpp's table.
//
// Exchange contract, common to all three: `frame` is a FRAME_SIZE-byte buffer holding
// the request at its start. The transport sends `req_len` bytes, then clears all
// FRAME_SIZE bytes, then - when `ans_len` > 0 - reads at most `ans_len` bytes into the
// start of the buffer. Result: the number of answer bytes (1..ans_len), 0 when no answer
// was asked for, or XFER_NOT_SENT / XFER_NO_ANSWER.
#pragma once

#include "gx.h"

#include <cstddef>
#include <cstdint>

struct sp_port;

namespace gx {

constexpr size_t FRAME_SIZE = 256;

enum : int {
    XFER_NOT_SENT = -1,  // the request did not go out whole
    XFER_NO_ANSWER = -2, // no answer before the time-out, the read failed, or (UDP) the
                         // answer datagram was longer than asked for
    SOCKET_FAILED = -9,  // UDP open: start-up, socket or bind failed
};

// Time-outs in milliseconds.
constexpr unsigned SERIAL_WRITE_MS = 2000;
constexpr unsigned SERIAL_WAIT_MS = 2000;
constexpr unsigned SERIAL_READ_MS = 500;
constexpr int HID_READ_MS = 2000;
constexpr int UDP_WAIT_MS = 2000;

constexpr unsigned short HID_VENDOR_ID = 0x2D28;
constexpr unsigned short HID_PRODUCT_ID = 0x5732;
constexpr int HID_INTERFACE = 1;
constexpr int UDP_PORT = 60000;

// Receives each device an enumeration finds: `name` is what the user picks it by, `path`
// what opens it (the same for serial ports). Returns false once it wants no more.
using found_fn = bool (*)(void *ctx, const char *name, const char *path);

// What the device table knows of one transport.
struct gx_transport_ops {
    int kind;                                     // GX_SERIAL, GX_HID, GX_UDP
    const char *name;                             // for traces: "serial port", ...
    void (*enumerate)(found_fn found, void *ctx); // null when devices cannot be listed
    // Opens what `path` names (the enumeration's path, or the caller's for a transport
    // that lists nothing); the transport's link, or null (the reason traced).
    void *(*open)(const char *path);
    int (*exchange)(void *link, uint8_t *frame, size_t req_len, size_t ans_len);
    void (*close)(void *link);
};

extern const gx_transport_ops serial_transport;
extern const gx_transport_ops hid_transport;
extern const gx_transport_ops udp_transport;

// ---- serial (libserialport) ----
void serial_enumerate(found_fn found, void *ctx);
sp_port *serial_open(const char *name); // null on failure
int serial_exchange(sp_port *port, uint8_t *frame, size_t req_len, size_t ans_len);
void serial_close(sp_port *port);
// Keeps an open port for this program alone while it is open (serial_claim_*.cpp, one file
// per system): false, with the reason traced, when another program has it. The port
// stays open either way; serial_unclaim() goes before it is closed.
bool serial_claim(sp_port *port, const char *name);
void serial_unclaim(sp_port *port);

// ---- USB HID (hidapi) ----
// The HID layer is started by the first user and ended only when the last one is done,
// because ending it tears down state that other open devices still use.
struct HidLink; // an open device and the length its output reports must have
void hid_enumerate_devices(found_fn found, void *ctx);
HidLink *hid_open_device(const char *path); // null on failure
// hid_open_device with the string checks chosen by the caller: `indexed_string` adds the
// read of string 1, which only a backend that asks the device for its strings can make.
// hid_open_device chooses by the backend the library is built for.
HidLink *hid_open_device_checked(const char *path, bool indexed_string);
int hid_exchange(HidLink *link, uint8_t *frame, size_t req_len, size_t ans_len);
void hid_close_device(HidLink *link);

// ---- UDP (BSD sockets) ----
// local_ip in host order, first dotted part most significant. Returns the socket or
// SOCKET_FAILED. Each successful open holds one start-up of the socket layer, given
// back by udp_close().
int udp_open(uint32_t local_ip, int port);
int udp_exchange(int sock, uint32_t peer_ip, int peer_port, uint8_t *frame, size_t req_len, size_t ans_len);
void udp_close(int sock);

} // namespace gx
