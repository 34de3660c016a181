// Serial transport over libserialport: 115200 baud, 8N1, no flow control.
#include "transport.h"

#include "../src/trace.h"

#include <libserialport.h>

#include <cstring>

namespace gx {

namespace {

const char *last_error()
{
    // libserialport hands out a heap copy of the system's text; keep one line's worth.
    static char text[160];
    char *msg = sp_last_error_message();
    if (!msg)
        return "unknown error";
    std::strncpy(text, msg, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    sp_free_error_message(msg);
    // The system's texts end in a line break that would split the trace line.
    size_t n = std::strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    return text;
}

// Applies 115200 8N1 without flow control. Settings go in this order because a device
// driver may validate each against the ones already set.
bool configure(sp_port *port, const char *name)
{
    sp_port_config *config = nullptr;
    if (sp_new_config(&config) != SP_OK) {
        trace("serial open", "%s: no configuration record: %s", name, last_error());
        return false;
    }
    bool ok = sp_set_config_baudrate(config, 115200) == SP_OK && sp_set_config_bits(config, 8) == SP_OK &&
              sp_set_config_stopbits(config, 1) == SP_OK &&
              sp_set_config_parity(config, SP_PARITY_NONE) == SP_OK &&
              sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE) == SP_OK;
    if (!ok)
        trace("serial open", "%s: building the configuration failed: %s", name, last_error());
    else if (sp_set_config(port, config) != SP_OK) {
        trace("serial open", "%s: configuration refused: %s", name, last_error());
        ok = false;
    }
    sp_free_config(config);
    return ok;
}

// Waits until received data is ready or the time passes. False only when waiting itself
// failed; a time-out is not told apart here, the read that follows finds nothing.
bool wait_for_data(sp_port *port)
{
    sp_event_set *events = nullptr;
    if (sp_new_event_set(&events) != SP_OK) {
        trace("serial exchange", "no event set: %s", last_error());
        return false;
    }
    bool ok = sp_add_port_events(events, port, SP_EVENT_RX_READY) == SP_OK;
    if (!ok)
        trace("serial exchange", "watching the port failed: %s", last_error());
    else if (sp_wait(events, SERIAL_WAIT_MS) != SP_OK) {
        trace("serial exchange", "waiting for the answer failed: %s", last_error());
        ok = false;
    }
    sp_free_event_set(events);
    return ok;
}

} // namespace

void serial_enumerate(found_fn found, void *ctx)
{
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        trace("serial enumerate", "listing the ports failed: %s", last_error());
        return;
    }
    for (sp_port **p = ports; *p; ++p) {
        const char *name = sp_get_port_name(*p);
        if (name && !found(ctx, name, name))
            break;
    }
    sp_free_port_list(ports);
}

sp_port *serial_open(const char *name)
{
    sp_port *port = nullptr;
    if (sp_get_port_by_name(name, &port) != SP_OK) {
        trace("serial open", "%s: no such port: %s", name, last_error());
        return nullptr;
    }
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        trace("serial open", "%s: open failed: %s", name, last_error());
        sp_free_port(port);
        return nullptr;
    }
    // Claimed before anything of ours reaches the port: a port another program holds is
    // left as that program set it, its bytes unread and unflushed.
    if (!serial_claim(port, name)) {
        sp_close(port);
        sp_free_port(port);
        return nullptr;
    }
    // A refused configuration must leave the port closed, or the next attempt (and every
    // other program) would find it busy.
    if (!configure(port, name) || sp_flush(port, SP_BUF_BOTH) != SP_OK) {
        trace("serial open", "%s: set-up failed, port closed again", name);
        serial_close(port);
        return nullptr;
    }
    return port;
}

int serial_exchange(sp_port *port, uint8_t *frame, size_t req_len, size_t ans_len)
{
    if (ans_len > FRAME_SIZE)
        ans_len = FRAME_SIZE;
    // Stale bytes from an earlier, timed-out answer would otherwise be read as this one's.
    sp_flush(port, SP_BUF_BOTH);
    int sent = sp_blocking_write(port, frame, req_len, SERIAL_WRITE_MS);
    if (sent < 0 || size_t(sent) != req_len)
        return fail(XFER_NOT_SENT, "serial exchange", "%d of %zu request bytes written%s%s",
                    sent < 0 ? 0 : sent, req_len, sent < 0 ? ": " : "", sent < 0 ? last_error() : "");
    std::memset(frame, 0, FRAME_SIZE);
    if (ans_len == 0)
        return 0;
    if (!wait_for_data(port))
        return XFER_NO_ANSWER;
    // The wait returns as soon as the first byte is in; the rest of the answer gets
    // SERIAL_READ_MS to follow.
    int got = sp_blocking_read(port, frame, ans_len, SERIAL_READ_MS);
    if (got <= 0)
        return fail(XFER_NO_ANSWER, "serial exchange", "no answer%s%s", got < 0 ? ": " : "",
                    got < 0 ? last_error() : "");
    if (size_t(got) < ans_len)
        trace("serial exchange", "short answer: %d of %zu bytes", got, ans_len);
    return got;
}

void serial_close(sp_port *port)
{
    if (!port)
        return;
    serial_unclaim(port);
    sp_close(port);
    sp_free_port(port);
}

namespace {

void *open_link(const char *path) { return serial_open(path); }

int exchange_link(void *link, uint8_t *frame, size_t req_len, size_t ans_len)
{
    return serial_exchange(static_cast<sp_port *>(link), frame, req_len, ans_len);
}

void close_link(void *link) { serial_close(static_cast<sp_port *>(link)); }

} // namespace

const gx_transport_ops serial_transport = {GX_SERIAL, "serial port", serial_enumerate,
                                           open_link, exchange_link, close_link};

} // namespace gx
