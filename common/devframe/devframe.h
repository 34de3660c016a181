// The devices' command frame, shared by the device library and the multicast messages:
// byte 0 the command code, byte 1 the status XORed with STATUS_MASK on the wire (so a
// request, whose status is 0, carries 0xAA), then the payload, numbers little-endian. And
// the 32-byte parameter block both carry. No Qt.
#pragma once

#include "gx.h"

#include <cstddef>
#include <cstdint>

namespace devframe {

constexpr uint8_t STATUS_MASK = 0xAA;
constexpr int ERR_SUCCESS = 0;

// Bytes of a parameter block: eight little-endian 32-bit numbers, in gx_param's order.
constexpr size_t PARAM_SIZE = 32;

// The status byte as it travels, and back.
constexpr uint8_t wire_status(int status) { return uint8_t(status) ^ STATUS_MASK; }
constexpr int plain_status(uint8_t wire) { return wire ^ STATUS_MASK; }

// Writes code, status byte (status 0) and `payload_size` bytes of `payload` to `out`, which
// must hold 2 + payload_size bytes. Returns the frame's length.
size_t put_request(uint8_t *out, uint8_t code, const uint8_t *payload = nullptr, size_t payload_size = 0);

// The block from PARAM_SIZE bytes at `p`, and into PARAM_SIZE bytes at `p`.
gx_param get_param(const uint8_t *p);
void put_param(uint8_t *p, const gx_param &param);

// The four IPv4 settings (ip, netmask, gateway, dns), 16 bytes: the write request's
// payload.
void put_ipv4_settings(uint8_t *p, const gx_param &param);

} // namespace devframe
