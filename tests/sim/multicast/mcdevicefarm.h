// Simulated devices on a multicast network: any number of devices, each with its own
// address and parameter block, behind one socket in a device namespace (see NetLab). They
// answer the search request (0x05) and the multicast write (0x06) the way the devices do,
// and can send any datagram on their own (relay reports, odd frames). Knobs per device:
// status byte, short answers, duplicates, silence, and what it does with a write meant for
// it (takes it, moves to its new address, ignores it, refuses it, or says yes and keeps
// its settings); per farm: answers spread over a time, answers to the group instead of
// the asker. The farm also watches its link for IGMP membership reports, so a test sees
// the host join and leave the group.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mcsim {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t MC_PORT = 60000;
constexpr uint32_t MC_GROUP = 0xE000020B; // 224.0.2.11

// What a device does with a write request that carries its serial number. Whatever it
// is, a non-zero status on the write answer (`write_status`, else `status`) means the
// device refused: it keeps its settings.
enum class OnWrite {
    Take,   // takes the settings; answers, then and later, from the address it had
    Move,   // takes the settings and answers from its new ip, where it stays: the new ip
            // must be an address of the device namespace, or nothing reaches the host
    Ignore, // takes nothing and answers nothing (searches are still answered)
    Forget, // answers as if it took the settings, but keeps the ones it had
};

struct SimDevice {
    uint32_t address = 0;   // its answers' source; must be an address of the device namespace
    uint8_t param[32] = {}; // sn, sw_ver, hw_ver, model, ip, netmask, gateway, dns (LE)
    int status = 0;         // status its answers carry (sent XORed with 0xAA)
    int truncate_to = -1;   // >= 0: send only this many bytes of each answer
    int copies = 1;         // how many times each answer is sent
    bool silent = false;    // answers nothing
    OnWrite on_write = OnWrite::Take;
    int write_status = -1; // >= 0: the status its write answers carry instead of `status`
};

// Whether a write request (34 bytes, code 0x06) is meant for `device`: it carries its
// serial number.
bool write_meant_for(const SimDevice &device, const Bytes &request);
// What `device` does with a write request meant for it, as the farm's devices do: takes
// the settings (and moves) or not, as its knobs say. Returns the status of its answer,
// or -1 when it sends none. Tests replay the writes a farm received with it.
int take_write(SimDevice &device, const Bytes &request);

// A received request or a seen datagram.
struct Datagram {
    uint32_t from = 0;
    uint16_t port = 0;
    Bytes bytes;
    int64_t at_us = 0; // when the farm took it off its socket (steady_us)
};

// The clock the farm stamps with: microseconds of std::chrono::steady_clock.
int64_t steady_us();

// One IGMP membership change seen on the link.
struct IgmpEvent {
    uint32_t from = 0; // the reporting host address (identifies its interface)
    uint32_t group = 0;
    bool join = false; // false: the host left the group
    int64_t at_ms = 0; // when the kernel received the report (wall clock, ms since 1970)
};

class McDeviceFarm
{
public:
    McDeviceFarm();
    ~McDeviceFarm();
    McDeviceFarm(const McDeviceFarm &) = delete;
    McDeviceFarm &operator=(const McDeviceFarm &) = delete;

    // Opens the farm's sockets on interface `iface` and joins the group there. Call it with
    // the thread inside the device namespace (NetLab::in_network); the sockets stay there.
    bool open(const std::string &iface = "veth0");
    void start();
    void stop();
    const std::string &error() const { return m_error; }

    int add(const SimDevice &device);
    void clear_devices();
    void set(int index, const SimDevice &device);
    SimDevice device(int index) const;
    int count() const;

    // Spread the answers to one request evenly over this many milliseconds (0: at once).
    void set_spread_ms(int ms);
    // Answer to 224.0.2.11 instead of to the asker's address.
    void set_answer_to_group(bool group);

    // Requests received (search and write), oldest first; waits up to timeout_ms for at
    // least n of them.
    std::vector<Datagram> requests() const;
    bool wait_requests(size_t n, int timeout_ms) const;
    void clear_requests();
    // Waits up to timeout_ms until every request on the farm's socket has been taken and
    // answered: answers spread over a time outlast a program that stopped listening early,
    // and would reach the next one.
    bool wait_idle(int timeout_ms) const;
    // Answers sent so far, and when the last of them left (steady_us).
    size_t answers_sent() const { return m_sent.load(); }
    int64_t last_answer_us() const { return m_last_answer_us.load(); }

    // Sends `bytes` from device `index`'s address to to:port (unsolicited).
    bool send_from(int index, const Bytes &bytes, uint32_t to, uint16_t port = MC_PORT);
    // Sends from any address of the device namespace (also one that is not a device's).
    bool send_raw(uint32_t from, const Bytes &bytes, uint32_t to, uint16_t port = MC_PORT);

    std::vector<IgmpEvent> igmp_events() const;
    void clear_igmp_events();

private:
    void run();
    void handle(const Datagram &request);
    void watch_igmp();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SimDevice> m_devices;
    std::vector<Datagram> m_requests;
    uint64_t m_taken = 0;    // requests taken off the socket, ever
    uint64_t m_answered = 0; // of those, the ones whose answers have all been sent
    std::vector<IgmpEvent> m_igmp;
    int m_spread_ms = 0;
    bool m_to_group = false;
    std::atomic<size_t> m_sent{0};
    std::atomic<int64_t> m_last_answer_us{0};

    std::string m_error;
    int m_sock = -1;
    int m_packet = -1; // link-layer socket that sees the IGMP reports
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::thread m_igmp_thread;
};

// A parameter block from its eight words.
void make_param(uint8_t out[32], uint32_t sn, uint32_t sw_ver, uint32_t hw_ver, uint32_t model, uint32_t ip,
                uint32_t netmask, uint32_t gateway, uint32_t dns);
uint32_t param_word(const uint8_t *block, int index);

} // namespace mcsim
