/*
 * Replaces libserialport and hidapi with one serial port and one HID device held in memory, so the
 * device access library runs against scripted answers. An answer queued with answer_next waits
 * until the next write on either transport, which records the request and moves the answer to
 * where a read finds it: the shared serial line or the opened HID device's report queue. Reads
 * return at once and record what they handed over, so the caller can compare requests, answers and
 * open counts afterwards. All of this sits in one State, which reset must renew before each input.
 */
#include "gx_line.h"

#include <hidapi.h>
#include <libserialport.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>

struct sp_port {
    std::string name;
    bool open = false;
    int fd = -1; // what sp_get_port_handle gives while open
};

struct sp_port_config {
    int unused = 0;
};

// Each element is one report and is read on its own, so a split answer keeps its cut here: 10
// bytes cut at 4 need two reads, giving 4 and then 6.
struct hid_device_ {
    std::deque<std::vector<uint8_t>> reports;
};

namespace fuzzline {

namespace {

// Shared by both transports. The open and user counts go up on open or init and down on close or
// exit, so a value other than zero after the session means an unbalanced pair.
struct State {
    std::wstring hid_serial;
    std::vector<uint8_t> pending; // the answer to the next request
    size_t split_at = 0;
    std::vector<uint8_t> line; // serial bytes waiting to be read
    std::vector<uint8_t> request;
    std::vector<uint8_t> read;
    int requests = 0;
    int reads = 0;
    int serial_open = 0;
    int hid_open = 0;
    int hid_users = 0;
};

State &state()
{
    static State s;
    return s;
}

// The device's answer to a request just received, in its pieces; consumed.
std::vector<std::vector<uint8_t>> take_answer()
{
    State &s = state();
    std::vector<std::vector<uint8_t>> pieces;
    if (!s.pending.empty()) {
        // A cut at 0 or at or past the end means one whole piece, so no piece is ever empty: 10
        // bytes cut at 4 give 4 and 6, cut at 10 they stay whole.
        if (s.split_at == 0 || s.split_at >= s.pending.size()) {
            pieces.push_back(s.pending);
        } else {
            pieces.emplace_back(s.pending.begin(), s.pending.begin() + long(s.split_at));
            pieces.emplace_back(s.pending.begin() + long(s.split_at), s.pending.end());
        }
    }
    s.pending.clear();
    s.split_at = 0;
    return pieces;
}

// The library claims an open port through its descriptor (flock, the tty's exclusive
// mode), so an open port has a real terminal behind it: one pseudo-terminal for the whole
// run, its far end never read. The bytes themselves go through State::line.
int terminal()
{
    // Runs once, and a failure is kept too: -1 makes each later sp_open report SP_ERR_FAIL. The
    // master stays open because closing it would hang up the end handed out here.
    static const int fd = [] {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return -1;
        const char *name = ptsname(master);
        return name ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    }();
    return fd;
}

} // namespace

void reset(const std::wstring &hid_serial)
{
    State &s = state();
    // Only the records are renewed; ports and devices still open are not closed. Close them first,
    // or their later close takes the fresh count below zero.
    s = State();
    s.hid_serial = hid_serial;
}

// There is one slot, so an answer that no request consumed, as when a call is refused before
// sending, is replaced by the next one.
void answer_next(const std::vector<uint8_t> &bytes, size_t split_at)
{
    state().pending = bytes;
    state().split_at = split_at;
}

const std::vector<uint8_t> &last_request() { return state().request; }
const std::vector<uint8_t> &last_read() { return state().read; }
int requests_received() { return state().requests; }
int reads() { return state().reads; }
int open_serial_ports() { return state().serial_open; }
int open_hid_devices() { return state().hid_open; }
int hid_layer_users() { return state().hid_users; }

} // namespace fuzzline

using fuzzline::state;

extern "C" {

// ---- libserialport ----------------------------------------------------------------------

sp_return sp_list_ports(sp_port ***list_ptr)
{
    if (!list_ptr)
        return SP_ERR_ARG;
    // Two zeroed slots: the second stays null and is the end mark that sp_free_port_list stops at.
    auto **list = static_cast<sp_port **>(std::calloc(2, sizeof(sp_port *)));
    if (!list)
        return SP_ERR_MEM;
    list[0] = new sp_port{fuzzline::kSerialPort};
    *list_ptr = list;
    return SP_OK;
}

void sp_free_port_list(sp_port **ports)
{
    if (!ports)
        return;
    for (sp_port **p = ports; *p; ++p)
        delete *p;
    std::free(ports);
}

char *sp_get_port_name(const sp_port *port)
{
    return port ? const_cast<char *>(port->name.c_str()) : nullptr;
}

sp_return sp_get_port_by_name(const char *portname, sp_port **port_ptr)
{
    if (!port_ptr)
        return SP_ERR_ARG;
    *port_ptr = nullptr;
    if (!portname || std::strcmp(portname, fuzzline::kSerialPort) != 0)
        return SP_ERR_ARG; // what the library says of a name the system does not know
    *port_ptr = new sp_port{portname};
    return SP_OK;
}

void sp_free_port(sp_port *port) { delete port; }

sp_return sp_open(sp_port *port, sp_mode)
{
    if (!port || port->open)
        return SP_ERR_ARG;
    port->fd = fuzzline::terminal();
    if (port->fd < 0)
        return SP_ERR_FAIL;
    port->open = true;
    ++state().serial_open;
    state().line.clear();
    return SP_OK;
}

sp_return sp_close(sp_port *port)
{
    if (!port || !port->open)
        return SP_ERR_ARG;
    port->open = false;
    // The descriptor itself stays open, because terminal() hands the same number to the next
    // sp_open.
    port->fd = -1;
    --state().serial_open;
    return SP_OK;
}

// The handle is written as an int, its form on POSIX systems, and is -1 while the port is closed.
sp_return sp_get_port_handle(const sp_port *port, void *result_ptr)
{
    if (!port || !result_ptr)
        return SP_ERR_ARG;
    *static_cast<int *>(result_ptr) = port->fd;
    return SP_OK;
}

sp_return sp_new_config(sp_port_config **config_ptr)
{
    if (!config_ptr)
        return SP_ERR_ARG;
    *config_ptr = new sp_port_config;
    return SP_OK;
}

void sp_free_config(sp_port_config *config) { delete config; }

sp_return sp_set_config_baudrate(sp_port_config *c, int) { return c ? SP_OK : SP_ERR_ARG; }
sp_return sp_set_config_bits(sp_port_config *c, int) { return c ? SP_OK : SP_ERR_ARG; }
sp_return sp_set_config_stopbits(sp_port_config *c, int) { return c ? SP_OK : SP_ERR_ARG; }
sp_return sp_set_config_parity(sp_port_config *c, sp_parity) { return c ? SP_OK : SP_ERR_ARG; }
sp_return sp_set_config_flowcontrol(sp_port_config *c, sp_flowcontrol) { return c ? SP_OK : SP_ERR_ARG; }

sp_return sp_set_config(sp_port *port, const sp_port_config *c)
{
    return port && port->open && c ? SP_OK : SP_ERR_ARG;
}

sp_return sp_flush(sp_port *port, sp_buffer)
{
    if (!port || !port->open)
        return SP_ERR_ARG;
    // Clears the line whichever buffer was named. A write puts its answer here at once, so a flush
    // between write and read would discard that answer.
    state().line.clear();
    return SP_OK;
}

sp_return sp_blocking_write(sp_port *port, const void *buf, size_t count, unsigned int)
{
    if (!port || !port->open || (!buf && count))
        return SP_ERR_ARG;
    const auto *bytes = static_cast<const uint8_t *>(buf);
    state().request.assign(bytes, bytes + count);
    ++state().requests;
    // Only the first piece of a split answer is on the line before the read gives up.
    const auto pieces = fuzzline::take_answer();
    // Appended behind unread bytes, so without a flush those are read first. A second piece is
    // dropped with the taken answer: 10 bytes cut at 4 leave 4 to read.
    if (!pieces.empty())
        state().line.insert(state().line.end(), pieces[0].begin(), pieces[0].end());
    return sp_return(count);
}

sp_return sp_blocking_read(sp_port *port, void *buf, size_t count, unsigned int)
{
    if (!port || !port->open || (!buf && count))
        return SP_ERR_ARG;
    std::vector<uint8_t> &line = state().line;
    // A short or empty line gives a short count or 0 at once, as a time-out would. Bytes beyond
    // the count stay for the next read.
    const size_t n = std::min(count, line.size());
    if (n)
        std::memcpy(buf, line.data(), n);
    state().read.assign(line.begin(), line.begin() + long(n));
    line.erase(line.begin(), line.begin() + long(n));
    // A read that got nothing counts as well, so a caller can tell an unanswered request from one
    // never read for.
    ++state().reads;
    return sp_return(n);
}

sp_return sp_new_event_set(sp_event_set **result_ptr)
{
    if (!result_ptr)
        return SP_ERR_ARG;
    *result_ptr = static_cast<sp_event_set *>(std::calloc(1, sizeof(sp_event_set)));
    return *result_ptr ? SP_OK : SP_ERR_MEM;
}

sp_return sp_add_port_events(sp_event_set *set, const sp_port *port, sp_event)
{
    return set && port && port->open ? SP_OK : SP_ERR_ARG;
}

sp_return sp_wait(sp_event_set *set, unsigned int)
{
    // A time-out is not an error, as in the real library.
    return set ? SP_OK : SP_ERR_ARG;
}

void sp_free_event_set(sp_event_set *set) { std::free(set); }

// Allocated with strdup because sp_free_error_message passes it to free.
char *sp_last_error_message(void) { return strdup("Input/output error"); }

void sp_free_error_message(char *message) { std::free(message); }

// ---- hidapi -----------------------------------------------------------------------------

int hid_init(void)
{
    ++state().hid_users;
    return 0;
}

int hid_exit(void)
{
    --state().hid_users;
    return 0;
}

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    // Zeroed memory leaves next null, which ends the list after this one entry.
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    info->path = strdup(fuzzline::kHidPath);
    // The ids asked for are echoed back, so the device matches any search.
    info->vendor_id = vendor_id;
    info->product_id = product_id;
    info->interface_number = 1;
    const std::wstring &serial = state().hid_serial;
    info->serial_number = static_cast<wchar_t *>(std::calloc(serial.size() + 1, sizeof(wchar_t)));
    if (info->serial_number)
        std::copy(serial.begin(), serial.end(), info->serial_number);
    return info;
}

void hid_free_enumeration(hid_device_info *devs)
{
    while (devs) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs);
        devs = next;
    }
}

hid_device *hid_open_path(const char *path)
{
    if (!path || std::strcmp(path, fuzzline::kHidPath) != 0)
        return nullptr;
    ++state().hid_open;
    return new hid_device;
}

void hid_close(hid_device *dev)
{
    if (!dev)
        return;
    --state().hid_open;
    delete dev;
}

static int copy_string(wchar_t *string, size_t maxlen, const wchar_t *text)
{
    if (!string || maxlen == 0)
        return -1;
    std::wcsncpy(string, text, maxlen);
    // wcsncpy leaves no terminator when the text fills the buffer: with maxlen 2, "GX" becomes
    // "G".
    string[maxlen - 1] = L'\0';
    return 0;
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return dev ? copy_string(string, maxlen, L"Mirelo") : -1;
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return dev ? copy_string(string, maxlen, L"GX") : -1;
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return dev ? copy_string(string, maxlen, state().hid_serial.c_str()) : -1;
}

int hid_get_indexed_string(hid_device *dev, int, wchar_t *string, size_t maxlen)
{
    return dev ? copy_string(string, maxlen, L"GX") : -1;
}

int hid_set_nonblocking(hid_device *dev, int) { return dev ? 0 : -1; }

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!dev || !data || length == 0)
        return -1;
    // The first byte is hidapi's report number. Skipping it makes the recorded request start at
    // the command code, as on the serial line; the returned length still includes it.
    state().request.assign(data + 1, data + length);
    ++state().requests;
    for (auto &piece : fuzzline::take_answer())
        dev->reports.push_back(std::move(piece));
    return int(length);
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int)
{
    if (!dev || !data)
        return -1;
    ++state().reads;
    // Cleared before the empty-queue return, so a time-out is recorded as zero bytes and not as
    // the previous answer.
    state().read.clear();
    if (dev->reports.empty())
        return 0; // the time-out passed
    // hidraw hands over at most the length asked for; the rest of the report is lost.
    const std::vector<uint8_t> report = std::move(dev->reports.front());
    dev->reports.pop_front();
    const size_t n = std::min(length, report.size());
    std::memcpy(data, report.data(), n);
    state().read.assign(report.begin(), report.begin() + long(n));
    return int(n);
}

const wchar_t *hid_error(hid_device *) { return L"Success"; }

} // extern "C"
