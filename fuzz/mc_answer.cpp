// Fuzz target: arbitrary datagrams through the discovery engine's answer handling, the
// one seam by which the window and gxtool learn what devices on the network said. Each
// input is one datagram, handled four times by a fresh engine: from an address of this
// host (an echo of our own request), from a sender without an IPv4 address, and twice
// from a device address (the second time the device is no longer new). Every delivery
// must give exactly the one signal the engine's rules name, with the datagram's own
// values, and the device table may only change as those rules say.
#include "fuzz_support.h"

#include "deviceparam.h"
#include "discovery.h"
#include "mcmessage.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Event {
    enum Kind { Seen, Written, Relay, Dropped } kind;
    quint32 from = 0;
    quint64 key = 0;
    gx_param param{};
    bool is_new = false;
    bool via_multicast = false;
    int value = 0; // status, relay operation or dropped code
    int length = 0;
    Discovery::Drop reason = Discovery::Drop::Empty;
};

constexpr quint32 kOwnAddress = 0xC0A80102;    // 192.168.1.2, this host
constexpr quint32 kDeviceAddress = 0xC0A80164; // 192.168.1.100

void check_delivery(Discovery &engine, std::vector<Event> &events, const QByteArray &datagram, quint32 from)
{
    const int size = datagram.size();
    const auto byte = [&](int i) { return i < size ? static_cast<unsigned char>(datagram[i]) : 0u; };
    const int code = int(byte(0));
    const int known_before = engine.devices().size();
    const bool device_known =
        size >= mc::PARAM_ANSWER_SIZE &&
        engine.devices().contains(device_key(param_from_bytes(datagram.constData() + 2).sn, from));

    events.clear();
    engine.handle_datagram(datagram, from);
    FUZZ_CHECK_EQ(events.size(), 1);
    const Event &e = events.front();
    FUZZ_CHECK_EQ(e.from, from);

    if (from == kOwnAddress) {
        FUZZ_CHECK(e.kind == Event::Dropped && e.reason == Discovery::Drop::OwnEcho);
        FUZZ_CHECK_EQ(e.value, size ? code : 0);
        FUZZ_CHECK_EQ(e.length, size);
    } else if (size == 0) {
        FUZZ_CHECK(e.kind == Event::Dropped && e.reason == Discovery::Drop::Empty);
        FUZZ_CHECK_EQ(e.value, 0);
        FUZZ_CHECK_EQ(e.length, 0);
    } else if (code == mc::CMD_SEARCH || code == mc::CMD_R_PARAM) {
        if (size < mc::PARAM_ANSWER_SIZE) {
            FUZZ_CHECK(e.kind == Event::Dropped && e.reason == Discovery::Drop::Incomplete);
            FUZZ_CHECK_EQ(e.value, code);
            FUZZ_CHECK_EQ(e.length, size);
        } else {
            FUZZ_CHECK(e.kind == Event::Seen);
            // The block is the datagram's bytes 2-33, nothing made up.
            FUZZ_CHECK(param_to_bytes(e.param) == datagram.mid(2, PARAM_SIZE));
            FUZZ_CHECK_EQ(e.key, device_key(e.param.sn, from));
            FUZZ_CHECK_EQ(e.is_new, !device_known);
            FUZZ_CHECK_EQ(e.via_multicast, code == mc::CMD_SEARCH);
            const gx_param stored = engine.device(e.key);
            FUZZ_CHECK(std::memcmp(&stored, &e.param, sizeof e.param) == 0);
            // The texts both views make of a block.
            FUZZ_CHECK(!sw_version_string(e.param.sw_ver).empty());
            FUZZ_CHECK(!hw_version_string(e.param.hw_ver).empty());
            FUZZ_CHECK(!ipv4_string(e.param.ip).empty());
            FUZZ_CHECK_EQ(model_designation(e.param.model) != nullptr, e.param.model < MODEL_COUNT);
        }
    } else if (code == mc::CMD_W_PARAM || code == mc::CMD_MC_W_PARAM) {
        FUZZ_CHECK(e.kind == Event::Written);
        FUZZ_CHECK_EQ(e.value, int(byte(1) ^ mc::STATUS_MASK));
        FUZZ_CHECK_EQ(e.via_multicast, code == mc::CMD_MC_W_PARAM);
        // No write was asked for, so the block filed is the empty one under the sender.
        FUZZ_CHECK(engine.devices().contains(device_key(0, from)));
    } else if (code == mc::CMD_RELAY || code == mc::CMD_MC_RELAY) {
        FUZZ_CHECK(e.kind == Event::Relay);
        FUZZ_CHECK_EQ(e.value, size > 3 ? int(static_cast<signed char>(datagram[3])) : 0);
        FUZZ_CHECK_EQ(e.via_multicast, code == mc::CMD_MC_RELAY);
    } else {
        FUZZ_CHECK(e.kind == Event::Dropped && e.reason == Discovery::Drop::UnknownCode);
        FUZZ_CHECK_EQ(e.value, code);
        FUZZ_CHECK_EQ(e.length, size);
    }
    const int known_after = engine.devices().size();
    FUZZ_CHECK(known_after == known_before || known_after == known_before + 1);
    if (e.kind == Event::Dropped || e.kind == Event::Relay)
        FUZZ_CHECK_EQ(known_after, known_before);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_mc_answer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // One trace line per datagram would bury the fuzzer's own output.
    QLoggingCategory::setFilterRules(QStringLiteral("nodeprobe.discovery.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65535) // the largest UDP payload
        return 0;
    // Raw data: the engine reads the fuzzer's own block, so a read past it is seen.
    const QByteArray datagram = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    Discovery engine;
    engine.set_own_addresses({kOwnAddress});
    std::vector<Event> events;
    QObject::connect(&engine, &Discovery::device_seen,
                     [&](quint64 key, quint32 from, const gx_param &param, bool is_new, bool via) {
                         Event e{Event::Seen};
                         e.key = key;
                         e.from = from;
                         e.param = param;
                         e.is_new = is_new;
                         e.via_multicast = via;
                         events.push_back(e);
                     });
    QObject::connect(&engine, &Discovery::write_done, [&](quint32 from, int status, bool via) {
        Event e{Event::Written};
        e.from = from;
        e.value = status;
        e.via_multicast = via;
        events.push_back(e);
    });
    QObject::connect(&engine, &Discovery::relay_done, [&](quint32 from, int op, bool via) {
        Event e{Event::Relay};
        e.from = from;
        e.value = op;
        e.via_multicast = via;
        events.push_back(e);
    });
    QObject::connect(&engine, &Discovery::dropped,
                     [&](quint32 from, int code, int length, Discovery::Drop reason) {
                         Event e{Event::Dropped};
                         e.from = from;
                         e.value = code;
                         e.length = length;
                         e.reason = reason;
                         events.push_back(e);
                     });

    check_delivery(engine, events, datagram, kOwnAddress);
    FUZZ_CHECK(engine.devices().isEmpty());
    check_delivery(engine, events, datagram, 0);
    check_delivery(engine, events, datagram, kDeviceAddress);
    check_delivery(engine, events, datagram, kDeviceAddress);
    return 0;
}
