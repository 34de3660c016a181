// Types the OTA server, its sessions and the window share.
#pragma once

#include <QMetaType>

// A socket descriptor. Queued signals between the session threads and the window carry it,
// so it is registered with the meta-type system under its own name ("sock_t").
typedef int sock_t;

// Registers "sock_t" as a typedef of int. Safe to call more than once.
void register_sock_t_metatype();

// Result of one OTA session, carried by do_ota_stop_ack.
enum OtaResult {
    OTA_RESULT_OK = 0,            // the whole image was written (also when it is empty)
    OTA_RESULT_WRITE_FAILED = -1, // a write failed or stalled before the image was complete
    OTA_RESULT_REFUSED = -7,      // request missing, late, for another file or without the credentials
    OTA_RESULT_HANDSHAKE = -12,   // no TLS: handshake failed or timed out, or no connection object
};

// How long a session waits for its peer at each step. A step that runs out ends the
// session with that step's result code.
struct OtaTimeLimits {
    int handshake_ms = 10000;   // whole TLS handshake (OTA_RESULT_HANDSHAKE)
    int request_ms = 10000;     // the request, counted from the end of the handshake (OTA_RESULT_REFUSED)
    int write_stall_ms = 30000; // a write during which the peer takes no byte (OTA_RESULT_WRITE_FAILED)
};
