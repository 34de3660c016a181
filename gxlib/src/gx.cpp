// The device table, the command frame and the nine calls of gx.h.
#include "gx.h"

#include "../transports/transport.h"
#include "byteorder.h"
#include "devframe.h"
#include "trace.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace gx;

// ---- Command frame ----------------------------------------------------------------------
// The layout is devframe.h's, shared with the multicast messages.

using devframe::ERR_SUCCESS;

enum : uint8_t {
    CMD_OPEN = 0x00,    // request 2, answer 2
    CMD_CLOSE = 0x01,   // request 2, answer 2
    CMD_R_INFO = 0x02,  // request 2, answer 20
    CMD_R_PARAM = 0x03, // request 2, answer 34
    CMD_W_PARAM = 0x04, // request 18, answer 2
    CMD_RELAY = 0xFF,   // request 6 to 9, answer 5
};

const size_t OPEN_ANSWER = 2;
const size_t CLOSE_ANSWER = 2;
const size_t INFO_ANSWER = 20;
const size_t PARAM_ANSWER = 34;
const size_t W_PARAM_REQUEST = 18;
const size_t W_PARAM_ANSWER = 2;
const size_t RELAY_ANSWER = 5;

// A request frame in its wire form, built in the buffer that also receives the answer.
struct Frame {
    uint8_t b[FRAME_SIZE] = {};
    explicit Frame(uint8_t cmd) { devframe::put_request(b, cmd); }
    // The answer's plain status (an answer that never came reads as STATUS_MASK: the
    // transport cleared the buffer).
    int status() const { return devframe::plain_status(b[1]); }
};

// ---- Device table -----------------------------------------------------------------------

// The transports, in the order gx_init lists their devices.
const gx_transport_ops *const transports[] = {&hid_transport, &serial_transport, &udp_transport};

const gx_transport_ops *transport_of(int kind)
{
    for (const gx_transport_ops *t : transports)
        if (t->kind == kind)
            return t;
    return nullptr;
}

struct gx_slot {
    int handle = -1;                       // own index while open, -1 while free
    int dev_kind = -1;                     // what enumeration put here: -1 nothing, else its kind
    const gx_transport_ops *ops = nullptr; // transport of the open handle
    void *link = nullptr;                  // the transport's open link
    char name[GX_NAME_SIZE] = {};          // what the user picks it by (port, HID serial number)
    char path[256] = {};                   // what opens it
};

// Constant-initialised, so the table reads free and empty even before gx_init().
gx_slot slots[GX_MAX_DEVICES];
int hid_count = 0;
int serial_count = 0;

bool valid_handle(int handle) { return handle >= 0 && handle < GX_MAX_DEVICES; }

void release(int index)
{
    if (!valid_handle(index))
        return;
    gx_slot &s = slots[index];
    s.handle = -1;
    if (s.ops && s.link)
        s.ops->close(s.link);
    s.link = nullptr;
}

// Empties the table. Transports still open are closed first: dropping them would leak
// the port, socket or HID layer use they hold.
void reset_table()
{
    for (int i = 0; i < GX_MAX_DEVICES; ++i)
        if (slots[i].link)
            release(i);
    for (gx_slot &s : slots)
        s = gx_slot();
    hid_count = 0;
    serial_count = 0;
}

// Runs one exchange on a slot's transport (see transport.h for the contract). The frame
// stays in its wire form; Frame::status() reads the answer's plain status.
int exchange(gx_slot &s, Frame &f, size_t req_len, size_t ans_len)
{
    if (!s.link || !s.ops)
        return fail(GX_ERR_CLOSED, "exchange", "handle %d is not open", int(&s - slots));
    return s.ops->exchange(s.link, f.b, req_len, ans_len);
}

// ---- Enumeration ------------------------------------------------------------------------

// Fills the table from the front, one transport's devices after the other's.
struct Filler {
    int next = 0;
    int kind = -1; // the transport being enumerated
};

bool add_device(void *ctx, const char *name, const char *path)
{
    Filler &f = *static_cast<Filler *>(ctx);
    if (f.next >= GX_MAX_DEVICES)
        return false;
    gx_slot &s = slots[f.next++];
    std::snprintf(s.name, sizeof s.name, "%s", name);
    std::snprintf(s.path, sizeof s.path, "%s", path);
    s.dev_kind = f.kind;
    ++(f.kind == GX_HID ? hid_count : serial_count);
    return f.next < GX_MAX_DEVICES;
}

// Traces why an exchange brought fewer bytes than needed and returns `code`.
int short_answer(int code, const char *where, int got, size_t needed)
{
    if (got < 0)
        return fail(code, where, "no answer (%d)", got);
    return fail(code, where, "answer of %d bytes, %zu needed", got, needed);
}

int find_free_named(int dev_kind, const char *name)
{
    for (int i = 0; i < GX_MAX_DEVICES; ++i)
        if (slots[i].handle == -1 && slots[i].dev_kind == dev_kind && std::strcmp(slots[i].name, name) == 0)
            return i;
    return -1;
}

int find_free()
{
    for (int i = 0; i < GX_MAX_DEVICES; ++i)
        if (slots[i].handle == -1)
            return i;
    return -1;
}

} // namespace

// ---- The nine calls -------------------------------------------------------------------------

int gx_init(void)
{
    reset_table();
    Filler f;
    for (const gx_transport_ops *t : transports) {
        if (!t->enumerate || f.next >= GX_MAX_DEVICES)
            continue;
        f.kind = t->kind;
        t->enumerate(add_device, &f);
    }
    trace("gx_init", "%d HID device(s), %d serial port(s)", hid_count, serial_count);
    return serial_count;
}

void gx_deinit(void) { reset_table(); }

int gx_dev_list(gx_dev *list)
{
    if (!list)
        return fail(GX_ERR_ARG, "gx_dev_list", "list is NULL");
    int n = 0;
    for (int i = 0; i < GX_MAX_DEVICES && n < GX_MAX_LIST; ++i) {
        const gx_slot &s = slots[i];
        if (s.dev_kind != GX_SERIAL && s.dev_kind != GX_HID)
            continue;
        std::memcpy(list[n].name, s.name, sizeof list[n].name);
        list[n].name[sizeof list[n].name - 1] = '\0';
        list[n].kind = s.dev_kind;
        ++n;
    }
    return n;
}

int gx_open(int kind, const char *path)
{
    const char *me = "gx_open";
    if (!path)
        return fail(GX_ERR_OPEN, me, "path is NULL");
    const gx_transport_ops *ops = transport_of(kind);
    if (!ops)
        return fail(GX_ERR_OPEN, me, "unknown kind %d", kind);
    // A transport that lists its devices opens only what it listed, by name; one that
    // lists nothing opens what the caller names, in any free handle.
    int index = -1;
    if (ops->enumerate) {
        index = find_free_named(kind, path);
        if (index < 0)
            return fail(GX_ERR_OPEN, me, "no closed %s named \"%s\"", ops->name, path);
    } else {
        index = find_free();
        if (index < 0)
            return fail(GX_ERR_OPEN, me, "all %d handles are open", GX_MAX_DEVICES);
    }

    gx_slot &s = slots[index];
    s.handle = index;
    s.ops = ops;
    // A free handle may hold a listed device's name and path; those stay for that device.
    s.link = ops->open(ops->enumerate ? s.path : path);
    if (!s.link) {
        release(index);
        return fail(GX_ERR_OPEN, me, "%s %s did not open", ops->name, path);
    }

    Frame f(CMD_OPEN);
    int got = exchange(s, f, 2, OPEN_ANSWER);
    if (got >= int(OPEN_ANSWER) && f.status() == ERR_SUCCESS)
        return index;
    // The device never agreed to the session, so there is nothing to say goodbye to.
    release(index);
    if (got >= int(OPEN_ANSWER))
        return fail(GX_ERR_OPEN, me, "%s refused the session with status %d", path, f.status());
    return fail(GX_ERR_OPEN, me, "%s gave no greeting (%d)", path, got);
}

int gx_close(int handle)
{
    if (!valid_handle(handle))
        return fail(GX_ERR_ARG, "gx_close", "handle %d outside 0-%d", handle, GX_MAX_DEVICES - 1);
    Frame f(CMD_CLOSE);
    exchange(slots[handle], f, 2, CLOSE_ANSWER); // the device's answer changes nothing
    release(handle);
    return GX_OK;
}

int gx_r_info(int handle, gx_info *info)
{
    const char *me = "gx_r_info";
    if (!valid_handle(handle))
        return fail(GX_ERR_ARG, me, "handle %d outside 0-%d", handle, GX_MAX_DEVICES - 1);
    if (!info)
        return fail(GX_ERR_ARG, me, "info is NULL");
    Frame f(CMD_R_INFO);
    int got = exchange(slots[handle], f, 2, INFO_ANSWER);
    if (got < int(INFO_ANSWER))
        return short_answer(GX_ERR_KIND, me, got, INFO_ANSWER);
    if (f.status() != ERR_SUCCESS)
        return fail(f.status(), me, "device status %d", f.status());
    info->byte0 = f.b[2];
    info->byte1 = f.b[3];
    info->word2 = get_le32(f.b + 4);
    info->word6 = get_le32(f.b + 8);
    info->word10 = get_le32(f.b + 12);
    info->word14 = get_le32(f.b + 16);
    return GX_OK;
}

int gx_r_param(int handle, gx_param *param)
{
    const char *me = "gx_r_param";
    if (!valid_handle(handle))
        return fail(GX_ERR_ARG, me, "handle %d outside 0-%d", handle, GX_MAX_DEVICES - 1);
    if (!param)
        return fail(GX_ERR_ARG, me, "param is NULL");
    Frame f(CMD_R_PARAM);
    int got = exchange(slots[handle], f, 2, PARAM_ANSWER);
    if (got < int(PARAM_ANSWER))
        return short_answer(got, me, got, PARAM_ANSWER);
    if (f.status() != ERR_SUCCESS)
        return fail(f.status(), me, "device status %d", f.status());
    *param = devframe::get_param(f.b + 2);
    return GX_OK;
}

int gx_w_param(int handle, const gx_param *param)
{
    const char *me = "gx_w_param";
    if (!valid_handle(handle))
        return fail(GX_ERR_ARG, me, "handle %d outside 0-%d", handle, GX_MAX_DEVICES - 1);
    if (!param)
        return fail(GX_ERR_ARG, me, "param is NULL");
    Frame f(CMD_W_PARAM);
    devframe::put_ipv4_settings(f.b + 2, *param);
    int got = exchange(slots[handle], f, W_PARAM_REQUEST, W_PARAM_ANSWER);
    if (got < int(W_PARAM_ANSWER))
        return short_answer(got, me, got, W_PARAM_ANSWER);
    if (f.status() != ERR_SUCCESS)
        return fail(f.status(), me, "device status %d", f.status());
    return GX_OK;
}

int gx_relay(int handle, const gx_relay_req *req)
{
    const char *me = "gx_relay";
    if (!valid_handle(handle))
        return fail(GX_ERR_ARG, me, "handle %d outside 0-%d", handle, GX_MAX_DEVICES - 1);
    if (!req)
        return fail(GX_ERR_ARG, me, "req is NULL");
    Frame f(CMD_RELAY);
    f.b[2] = req->byte1;
    f.b[3] = req->op;
    put_le16(f.b + 4, req->word2);
    const uint8_t mode = uint8_t(req->byte4 * 2 | req->byte5);
    size_t len;
    switch (req->op) {
    case GX_RELAY_READ: len = 6; break;
    case GX_RELAY_WRITE:
        f.b[6] = req->byte4;
        f.b[7] = req->byte5;
        len = 8;
        break;
    case GX_RELAY_DELAY:
        f.b[6] = mode;
        put_le16(f.b + 7, req->word6);
        len = 9;
        break;
    case GX_RELAY_MOMENTARY:
        f.b[6] = mode;
        len = 7;
        break;
    default: return fail(GX_ERR_RELAY_OP, me, "operation %d is not 0-3", req->op);
    }
    int got = exchange(slots[handle], f, len, RELAY_ANSWER);
    if (got < 2)
        return short_answer(got, me, got, 2);
    if (f.status() != ERR_SUCCESS)
        return fail(f.status(), me, "device status %d", f.status());
    return GX_OK;
}
