// Types the OTA server, its sessions and the window share.
#pragma once

#include <QMetaType>

// A socket descriptor. Queued signals between the session threads and the window carry it,
// so it is registered with the meta-type system under its own name ("sock_t").
typedef int sock_t;

// Registers "sock_t" as a typedef of int, and OtaDelivery. Safe to call more than once.
void register_sock_t_metatype();

// Result of one OTA session, carried by do_ota_stop_ack.
enum OtaResult {
    OTA_RESULT_OK = 0,            // the device's TCP acknowledged the whole image (also when it is empty)
    OTA_RESULT_WRITE_FAILED = -1, // the image did not reach the device whole (OtaDelivery says how far)
    OTA_RESULT_REFUSED = -7,      // request missing, late, for another file or without the credentials
    OTA_RESULT_HANDSHAKE = -12,   // no TLS: handshake failed or timed out, or no connection object
};

// How one session ended and how much of the image its device has, carried with the result
// code by the session's stop report.
struct OtaDelivery {
    enum class End {
        unreported,       // a report made without the session's account
        delivered,        // every byte up to the image's end was acknowledged
        no_handshake,     // OTA_RESULT_HANDSHAKE
        refused,          // OTA_RESULT_REFUSED
        write_failed,     // a write failed or stalled before the whole image was written
        not_acknowledged, // all written, but the device reset, or acknowledged nothing for write_stall_ms
        stopped,          // ended early by its owner (window closed, grace time over) before delivery
    };
    End end = End::unreported;
    // Bytes of the image the device's TCP acknowledged, in whole TLS records (a part of a
    // record is of no use to the device); -1 when unreported.
    qint64 acknowledged = -1;
};
Q_DECLARE_METATYPE(OtaDelivery)

// What one session may cost. The time limits say how long a session waits for its peer
// at each step; a step that runs out ends the session with that step's result code. The
// caps bound how many sessions (one thread and one descriptor each) run at once; a
// connection beyond them is closed at once, before it costs a thread or a handshake.
struct OtaLimits {
    int handshake_ms = 10000; // whole TLS handshake (OTA_RESULT_HANDSHAKE)
    int request_ms = 10000;   // the request, counted from the end of the handshake (OTA_RESULT_REFUSED)
    // One TLS record of the answer, from the end of the one before; after the last, the
    // device's acknowledgement of more of what was sent (OTA_RESULT_WRITE_FAILED).
    int write_stall_ms = 30000;
    int max_sessions = 1024;            // sessions at once, from all addresses
    int max_sessions_per_address = 256; // sessions at once from one peer address
};
