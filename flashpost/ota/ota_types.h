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

// What one session may cost. The time limits say how long a session waits for its peer
// at each step; a step that runs out ends the session with that step's result code. The
// caps bound how many sessions (one thread and one descriptor each) run at once; a
// connection beyond them is closed at once, before it costs a thread or a handshake.
struct OtaLimits {
    int handshake_ms = 10000; // whole TLS handshake (OTA_RESULT_HANDSHAKE)
    int request_ms = 10000;   // the request, counted from the end of the handshake (OTA_RESULT_REFUSED)
    int write_stall_ms =
        30000; // one TLS record of the answer, from the end of the one before (OTA_RESULT_WRITE_FAILED)
    int max_sessions = 1024;            // sessions at once, from all addresses
    int max_sessions_per_address = 256; // sessions at once from one peer address
};
