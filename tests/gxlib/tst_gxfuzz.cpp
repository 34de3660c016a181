// Random and cut answers for every call, and random enumeration data: whatever a device
// sends, every result is one the header promises and nothing is read or written outside
// its buffer (run under ASan/UBSan as well). Seeds are fixed, so a failure repeats.
#include "gxtest.h"
#include "hidgxdevice.h"
#include "spstandin.h"
#include "udpgxdevice.h"

#include <QtTest>

#include <random>
#include <set>

using namespace gxsim;
using namespace gxtest;

namespace {

// Three addresses joined by colons; the middle one is where random_answers puts its UdpGxDevice,
// so both must change together.
const char *const UDP_PATH = "127.0.0.1:127.0.0.2:255.0.0.0";

// Takes the low byte of one rng draw per element, so the length alone decides how far the seeded
// sequence moves on.
Bytes randomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (uint8_t &x : b)
        x = uint8_t(rng());
    return b;
}

// What an answer may make a call return, given the answer bytes that reach the library
// (at most the asked length).
bool plausible(Call call, int result, const Bytes &answer, size_t asked)
{
    // Bytes past the asked length must not influence the result, so they are cut off before
    // judging. The status is the second byte XOR 0xAA: 0xAA gives 0, 0xAB gives 1. With fewer than
    // two bytes there is no status and -1 stands in.
    const size_t got = std::min(answer.size(), asked);
    const int status = got >= 2 ? (answer[1] ^ 0xAA) : -1;
    switch (call) {
    // Only a zero status yields a handle; any other status, or a short answer, has to come out as
    // plain -1. The first answer byte is not looked at here or in the other cases, so a wrong
    // command byte changes nothing.
    case Call::Open: return got >= 2 && status == 0 ? result >= 0 && result < GX_MAX_DEVICES : result == -1;
    case Call::Close: return result == 0;
    case Call::RInfo: return got < 20 ? result == GX_ERR_KIND : result == status;
    // A short answer is reported by its length: 10 bytes give 10, while 34 bytes with 0xAB as the
    // second give status 1.
    case Call::RParam: return got < 34 ? result == int(got) : result == status;
    case Call::WParam:
    case Call::Relay: return got < 2 ? result == int(got) : result == status;
    }
    return false;
}

// Full answer length per call, used both to cut the answer in plausible() and to tell when a UDP
// datagram is too long. The thresholds 20 and 34 in plausible() must agree with it.
size_t askedFor(Call call)
{
    switch (call) {
    case Call::RInfo: return 20;
    case Call::RParam: return 34;
    case Call::Relay: return 5;
    default: return 2;
    }
}

} // namespace

class TestGxFuzz : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void random_answers_data();
    void random_answers();
    void random_enumeration();

private:
    // Makes one call on the open handle h and returns its result. recordsIntact is only ever
    // cleared, so the caller sets it to true first.
    int callOnce(Call call, int h, std::mt19937 &rng, bool *recordsIntact);
};

// QtTest runs this after each data row, also after one that stopped at a failed check, so no
// library state or port list carries over to the next.
void TestGxFuzz::cleanup()
{
    gx_deinit();
    spReset();
}

int TestGxFuzz::callOnce(Call call, int h, std::mt19937 &rng, bool *recordsIntact)
{
    Guarded<gx_info> info;
    Guarded<gx_param> param;
    gx_relay_req relay;
    // Stays within 0 to 3, because an op of 4 is refused with GX_ERR_RELAY_OP before the answer
    // matters, which plausible() does not expect.
    relay.op = uint8_t(rng() % 4);
    relay.byte1 = uint8_t(rng());
    relay.word2 = uint16_t(rng());
    relay.byte4 = uint8_t(rng());
    relay.byte5 = uint8_t(rng());
    relay.word6 = uint16_t(rng());
    // Open has no handle to work on and is handled in random_answers; INT_MIN would stand out if
    // it got here.
    int result = INT_MIN;
    switch (call) {
    case Call::Open: break;
    case Call::Close: result = gx_close(h); break;
    case Call::RInfo:
        result = gx_r_info(h, &info.value);
        // A failed read must leave the caller's record exactly as it was, still all 0xEE. After
        // success only the guard bytes are checked.
        if (result != 0 && !info.untouched())
            *recordsIntact = false;
        break;
    case Call::RParam:
        result = gx_r_param(h, &param.value);
        if (result != 0 && !param.untouched())
            *recordsIntact = false;
        break;
    case Call::WParam:
        // Here the record is input, so it gets defined contents; the guards around it keep their
        // 0xEE.
        std::memset(&param.value, 0x42, sizeof param.value);
        result = gx_w_param(h, &param.value);
        break;
    case Call::Relay: result = gx_relay(h, &relay); break;
    }
    if (!info.intact() || !param.intact())
        *recordsIntact = false;
    return result;
}

void TestGxFuzz::random_answers_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<bool>("udp");

    const Call calls[] = {Call::Open, Call::Close, Call::RInfo, Call::RParam, Call::WParam, Call::Relay};
    const char *names[] = {"open", "close", "r_info", "r_param", "w_param", "relay"};
    // The two arrays are paired by index and must keep the same order.
    for (int i = 0; i < 6; ++i) {
        QTest::addRow("%s over HID", names[i]) << calls[i] << false;
        QTest::addRow("%s over UDP", names[i]) << calls[i] << true;
    }
}

void TestGxFuzz::random_answers()
{
    QFETCH(Call, call);
    QFETCH(bool, udp);

    // Each row gets a seed of its own, so it repeats when run alone: relay over UDP is 0x5eed0000
    // + 5 * 2 + 1 = 0x5eed000b.
    std::mt19937 rng(0x5eed0000u + uint32_t(call) * 2 + (udp ? 1 : 0));
    std::unique_ptr<HidGxDevice> hid;
    std::unique_ptr<UdpGxDevice> net;
    GxDeviceCore *core = nullptr;
    if (udp) {
        net.reset(new UdpGxDevice("127.0.0.2", 60000));
        QVERIFY(net->ok());
        core = &net->core();
    } else {
        hid.reset(new HidGxDevice("/sim/hid", L"SN1"));
        core = &hid->core();
    }
    gx_init();
    const uint8_t cmd = call == Call::Open     ? 0x00
                        : call == Call::Close  ? 0x01
                        : call == Call::RInfo  ? 0x02
                        : call == Call::RParam ? 0x03
                        : call == Call::WParam ? 0x04
                                               : 0xFF;

    const int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        // Mostly around the lengths that matter, sometimes far longer; a valid command
        // byte and a zero status now and then so the success paths get their share.
        size_t len = 1 + rng() % 40;
        if (round % 10 == 9)
            len = 1 + rng() % 300;
        Bytes answer = randomBytes(rng, len);
        // 0xAA decodes to status 0. Rounds divisible by 6 get both this and the right command
        // byte, if the answer has two bytes or more.
        if (round % 3 == 0 && len >= 2)
            answer[1] = 0xAA;
        if (round % 2 == 0)
            answer[0] = cmd;

        Knobs k;
        k.command = cmd;
        k.raw = answer;
        core->setKnobs(k);

        int h = -1;
        if (call == Call::Open) {
            h = udp ? gx_open(GX_UDP, UDP_PATH) : gx_open(GX_HID, "SN1");
            // A longer datagram is no answer at all over UDP; HID cuts the report.
            const bool tooLong = udp && answer.size() > 2;
            // Three bytes over UDP count as an empty answer, so the open must give -1; over HID
            // the first two still decide.
            const Bytes seen = tooLong ? Bytes() : answer;
            QVERIFY2(plausible(call, h, seen, 2),
                     qPrintable(QString("%1 -> %2").arg(QString(hex(answer))).arg(h)));
            if (h >= 0)
                gx_close(h);
            continue;
        }
        // The opening needs a well-behaved device, so the random answer is set only after it.
        // Handle 0 every round also shows that the previous round gave its handle back.
        core->setKnobs(Knobs());
        h = udp ? gx_open(GX_UDP, UDP_PATH) : gx_open(GX_HID, "SN1");
        QCOMPARE(h, 0);
        core->setKnobs(k);
        bool intact = true;
        const int result = callOnce(call, h, rng, &intact);
        QVERIFY2(intact, qPrintable(hex(answer)));
        const size_t asked = askedFor(call);
        const Bytes seen = udp && answer.size() > asked ? Bytes() : answer;
        // Answers have at least one byte, so an empty one here means a datagram that was too long.
        // plausible() would want 0 for an empty r_param answer, hence the separate expectations.
        if (udp && seen.empty())
            QVERIFY2(call == Call::Close   ? result == 0
                     : call == Call::RInfo ? result == GX_ERR_KIND
                                           : result == GX_ERR_NO_ANSWER,
                     qPrintable(QString("%1 -> %2").arg(QString(hex(answer))).arg(result)));
        else
            QVERIFY2(plausible(call, result, seen, asked),
                     qPrintable(QString("%1 -> %2").arg(QString(hex(answer))).arg(result)));
        // Close has already given up the handle in callOnce; the other calls need default knobs
        // again for a normal goodbye.
        if (call != Call::Close) {
            core->setKnobs(Knobs());
            QCOMPARE(gx_close(h), 0);
        }
    }
    QCOMPARE(hidStats().openDevices, 0);
}

void TestGxFuzz::random_enumeration()
{
    // Serial numbers of any wide characters (also invalid ones), paths and port names of
    // any length: names come out NUL-terminated and within their 32 bytes.
    std::mt19937 rng(0xe0e0e0e0u);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<HidGxDevice>> devices;
        const int hidCount = int(rng() % 8);
        for (int i = 0; i < hidCount; ++i) {
            std::wstring serial;
            const size_t n = rng() % 60;
            for (size_t j = 0; j < n; ++j) {
                const uint32_t pick = rng() % 4;
                wchar_t c = pick == 0   ? wchar_t(0x20 + rng() % 0x5F)
                            : pick == 1 ? wchar_t(0x80 + rng() % 0xFF80)
                            : pick == 2 ? wchar_t(0xD800 + rng() % 0x800) // lone surrogates
                                        : wchar_t(1 + rng() % 0x10FFFF);
                serial.push_back(c);
            }
            std::string path(1 + rng() % 400, 'p');
            // The index keeps paths distinct even when two random lengths are equal.
            path += std::to_string(i);
            devices.emplace_back(new HidGxDevice(path, serial, int(rng() % 2)));
        }
        std::vector<std::string> ports;
        const int portCount = int(rng() % 60);
        for (int i = 0; i < portCount; ++i)
            ports.push_back(std::string(rng() % 80, char('a' + rng() % 26)));
        spSetPortList(ports);

        // Wide serials are converted under the current LC_CTYPE, so alternate rounds cover a
        // locale that can encode most characters and one that cannot.
        setlocale(LC_CTYPE, round % 2 ? "C.UTF-8" : "C");
        const int found = gx_init();
        // The upper bound is the number of ports alone, however many HID devices exist.
        QVERIFY(found >= 0 && found <= portCount);
        // One entry more than the library may fill; it must still be all 0xEE afterwards. The fill
        // also keeps a missing terminator from being hidden by a stray zero.
        gx_dev list[GX_MAX_LIST + 1];
        std::memset(list, 0xEE, sizeof list);
        const int n = gx_dev_list(list);
        QVERIFY(n >= 0 && n <= GX_MAX_LIST);
        for (int i = 0; i < n; ++i) {
            QVERIFY(std::memchr(list[i].name, 0, sizeof list[i].name));
            QVERIFY(list[i].kind == GX_HID || list[i].kind == GX_SERIAL);
        }
        const auto *past = reinterpret_cast<const uint8_t *>(&list[GX_MAX_LIST]);
        for (size_t i = 0; i < sizeof(gx_dev); ++i)
            QCOMPARE(past[i], uint8_t(0xEE));
        // Listed HID devices open by their listed names, or fail cleanly (a path too
        // long for the table no longer names the device).
        for (int i = 0; i < n; ++i)
            if (list[i].kind == GX_HID) {
                const int h = gx_open(GX_HID, list[i].name);
                QVERIFY2(h >= -1 && h < GX_MAX_DEVICES, list[i].name);
                if (h >= 0)
                    QCOMPARE(gx_close(h), 0);
            }
        QCOMPARE(hidStats().openDevices, 0);
    }
    setlocale(LC_CTYPE, "C");
}

int main(int argc, char **argv)
{
    // Has to come before any UdpGxDevice takes the fixed port 60000.
    gxsim::enterPrivateLoopback();
    QCoreApplication app(argc, argv);
    TestGxFuzz test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gxfuzz.moc"
