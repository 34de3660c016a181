// The multicast discovery and configuration messages: what nodeprobe sends to the group
// and how it reads what devices send back. Frames share the device library's layout:
// command byte, status byte XORed with STATUS_MASK, payload.
#pragma once

#include "devframe.h"
#include "gx.h"

#include <QByteArray>
#include <QHostAddress>

namespace mc {

constexpr quint16 PORT = 60000;
// Scope-relative group the devices listen on.
inline QHostAddress group() { return QHostAddress(QStringLiteral("224.0.2.11")); }
constexpr int TTL = 255;

// The frame's status byte, as the device library has it.
constexpr unsigned char STATUS_MASK = devframe::STATUS_MASK;
constexpr int ERR_SUCCESS = devframe::ERR_SUCCESS;

// Command codes seen on the group.
enum Command : unsigned char {
    CMD_R_PARAM = 0x03,    // answer: a device's block
    CMD_W_PARAM = 0x04,    // answer: a write was done
    CMD_SEARCH = 0x05,     // request (2 bytes); answer: a device's block, via multicast
    CMD_MC_W_PARAM = 0x06, // request (34 bytes); answer: a write was done, via multicast
    CMD_MC_RELAY = 0x07,   // answer: a relay operation was done, via multicast
    CMD_RELAY = 0xFF,      // answer: a relay operation was done
};

// Relay operations reported in byte 3 of a relay answer.
enum RelayOp {
    RELAY_OP_READ = 0,
    RELAY_OP_WRITE = 1,
    RELAY_OP_DELAY = 2,
    RELAY_OP_MOMENTARY = 3,
    RELAY_OP_KEEP_ALIVE = 4,
};

// Bytes of an answer that carries a parameter block: code, status, block.
constexpr int PARAM_ANSWER_SIZE = 2 + 32;

QByteArray search_request();
QByteArray write_request(const gx_param &param);

// One received datagram, read without ever looking past its end.
struct Answer {
    bool empty = true;      // no bytes at all: no code to act on
    unsigned char code = 0; // byte 0
    int status = 0;         // byte 1 XOR STATUS_MASK; a datagram shorter than 2 bytes reads 0xAA
    int length = 0;         // bytes received
    bool has_param = false; // a code that carries a block and all 34 bytes are there
    gx_param param{};       // bytes 2-33 when has_param
    int relay_op = 0;       // byte 3 as a signed byte, 0 when absent
};
Answer read_answer(const QByteArray &datagram);

} // namespace mc
