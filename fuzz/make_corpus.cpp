// Writes the seed corpora of the fuzz targets: small valid inputs, one per kind of thing
// each parser reads, made with the project's own frame builders and simulators.
//
//   cmake --build build --target fuzz_make_corpus
//   build/fuzz/fuzz_make_corpus fuzz/corpus
//
// container_raw's seeds are containers made by gxtool itself (its payload key is random,
// so they are not made here):
//   head -c 300 /dev/urandom > image.bin
//   build/tools/gxtool pack --key keys/sample-private.pem image.bin fuzz/corpus/container_raw/packed-300.gxf
#include "firmware.h"
#include "gxdevicecore.h"
#include "mcmessage.h"
#include "deviceparam.h"
#include "qiaptool.h"

#include "byteorder.h"

#include <QByteArray>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path g_root;

void write(const char *target, const char *name, const Bytes &bytes)
{
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    std::printf("%s/%s: %zu bytes\n", target, name, bytes.size());
}

Bytes bytes_of(const QByteArray &b) { return Bytes(b.begin(), b.end()); }

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes le16(unsigned v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// ---- container_signed: flags, header length, plain header, plain image ----------------

Bytes signed_input(const Bytes &image, uint8_t hlen, uint32_t enciphered, bool ragged = false)
{
    firmware_header h;
    h.hlen = hlen;
    h.image_length = uint32_t(image.size());
    h.enciphered_length = enciphered;
    h.image_checksum = sum16(image.data(), int(image.size()));
    for (int i = 0; i < 32; ++i)
        h.payload_key[i] = uint8_t(0x40 + i);
    Bytes plain(FIRMWARE_HEADER_FIELDS);
    firmware_header_write(&h, plain.data());
    put_le16(plain.data(), sum16(plain.data() + 2, hlen - 2));
    // Unless ragged, the last block is padded and enciphered, as gxtool pack does.
    Bytes in{uint8_t(ragged ? 1 : 0), uint8_t(plain.size())};
    append(in, plain);
    append(in, image);
    return in;
}

void container_signed()
{
    Bytes image(300);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13 + 1);
    write("container_signed", "image-300", signed_input(image, 52, 300));
    // An image stored as it is (enciphered length 0; shorter than a block, so the target
    // leaves it plain), and one with a short header range.
    write("container_signed", "stored-image",
          signed_input(Bytes(image.begin(), image.begin() + 12), 52, 0, true));
    write("container_signed", "hlen-8", signed_input(Bytes(image.begin(), image.begin() + 64), 8, 64));
}

// ---- ota_request ---------------------------------------------------------------------

void ota_request()
{
    const QByteArray user = QByteArray("device").toBase64();
    const QByteArray pass = QByteArray("s3cret-pass-1234").toBase64();
    write("ota_request", "device",
          bytes_of("GET /firmware.gxf HTTP/1.1\r\nmalloc: " + user + "\r\nfree: " + pass + "\r\n\r\n"));
    write("ota_request", "curl",
          bytes_of("GET /firmware.gxf HTTP/1.1\r\nHost: 127.0.0.1:8070\r\nUser-Agent: curl/7.88.1\r\n"
                   "Accept: */*\r\nmalloc: " +
                   user + "\r\nfree: " + pass + "\r\n\r\n"));
    // Spaces inside the values, which the check drops before decoding.
    write("ota_request", "spaced-values",
          bytes_of("GET /firmware.gxf HTTP/1.1\r\nmalloc: " + user.left(3) + "  " + user.mid(3) +
                   " \r\nfree:" + pass.left(10) + " " + pass.mid(10) + "\r\n\r\n"));
}

// ---- mc_answer -----------------------------------------------------------------------

void mc_answer()
{
    gx_param p{};
    p.sn = 1001;
    p.sw_ver = 0x00010203;
    p.hw_ver = 0x00000102;
    p.model = 7;
    p.ip = 0xC0A80132;
    p.netmask = 0xFFFFFF00;
    p.gateway = 0xC0A80101;
    p.dns = 0xC0A80101;
    const QByteArray block = param_to_bytes(p);
    const auto answer = [](unsigned char code, int status, const QByteArray &payload) {
        QByteArray a;
        a.append(char(code));
        a.append(char(status ^ mc::STATUS_MASK));
        return bytes_of(a + payload);
    };
    write("mc_answer", "search", answer(mc::CMD_SEARCH, 0, block));
    write("mc_answer", "read-param", answer(mc::CMD_R_PARAM, 0, block));
    write("mc_answer", "write-mc", answer(mc::CMD_MC_W_PARAM, 0, QByteArray()));
    write("mc_answer", "write-refused", answer(mc::CMD_W_PARAM, 3, QByteArray()));
    write("mc_answer", "relay", answer(mc::CMD_RELAY, 0, QByteArray("\x01\x02\x00", 3)));
    write("mc_answer", "relay-mc", answer(mc::CMD_MC_RELAY, 0, QByteArray("\x01\xfe\x01", 3)));
    write("mc_answer", "own-search", bytes_of(mc::search_request()));
}

// ---- gx_answer -----------------------------------------------------------------------

// One call of the script and the simulated device's answer to the request it makes.
struct GxScript {
    gxsim::GxDeviceCore device;
    Bytes out;

    void call(uint8_t op, const Bytes &request, const Bytes &extra = {}, uint8_t split = 0)
    {
        out.push_back(op);
        append(out, extra);
        Bytes answer;
        for (const gxsim::Burst &b : device.answer(request))
            append(answer, b.bytes);
        out.push_back(uint8_t(answer.size()));
        out.push_back(split);
        append(out, answer);
    }
};

Bytes gx_session(bool hid, int status)
{
    GxScript s;
    s.out = {uint8_t(hid ? 1 : 0), 3};
    for (uint16_t c : {u'F', u'Z', u'1'})
        append(s.out, le16(c));
    gxsim::Knobs k;
    k.command = 0x03;
    k.status = status;
    s.device.setKnobs(k);
    s.call(0, {0x00, 0xAA});
    s.call(1, {0x02, 0xAA});
    s.call(2, {0x03, 0xAA});
    Bytes w{0x04, 0xAA};
    for (uint32_t v : {0xC0A80164u, 0xFFFFFF00u, 0xC0A80101u, 0x08080808u})
        for (int i = 0; i < 4; ++i)
            w.push_back(uint8_t(v >> (8 * i)));
    s.call(3, w);
    // Relay: operation, byte1, word2, byte4, byte5, word6.
    s.call(4, {0xFF, 0xAA, 0x02, 0x01, 0x05, 0x00, 0x00, 0x01}, {1, 2, 5, 0, 0, 1, 0, 0});
    s.call(4, {0xFF, 0xAA, 0x02, 0x02, 0x05, 0x00, 0x02, 0xE8, 0x03}, {2, 2, 5, 0, 1, 0, 0xE8, 0x03});
    s.call(6, {});
    s.call(5, {0x01, 0xAA});
    return s.out;
}

void gx_answer()
{
    write("gx_answer", "serial-session", gx_session(false, 0));
    write("gx_answer", "hid-session", gx_session(true, 0));
    write("gx_answer", "hid-param-status", gx_session(true, 5));
    // A parameter answer in two pieces: cut after 10 bytes.
    GxScript s;
    s.out = {1, 0};
    s.call(0, {0x00, 0xAA});
    s.call(2, {0x03, 0xAA}, {}, 10);
    s.call(2, {0x03, 0xAA});
    write("gx_answer", "hid-split-param", s.out);
}

// ---- iap_receive ---------------------------------------------------------------------

struct IapScript {
    Bytes out;
    void op(uint8_t code) { out.push_back(code); }
    void chunk(const Bytes &bytes)
    {
        out.push_back(0);
        append(out, le16(unsigned(bytes.size())));
        append(out, bytes);
    }
};

Bytes count_answer(uint8_t code, uint32_t value)
{
    Bytes a{code, 0, 0, 0, 0};
    put_le32(a.data() + 1, value);
    return a;
}

// A read-back block as the boot loader sends it: code, reserved, sum16, length, data.
Bytes block_frame(const Bytes &data)
{
    Bytes f(8);
    f[0] = QIapTool::IAP_R_BLK;
    put_le32(f.data() + 4, uint32_t(data.size()));
    append(f, data);
    put_le16(f.data() + 2, sum16(f.data() + 4, int(4 + data.size())));
    return f;
}

void iap_receive()
{
    IapScript enter; // enter: answered, a late second answer, then quiet
    enter.op(1);
    enter.chunk({QIapTool::IAP_REQ});
    enter.chunk({QIapTool::IAP_REQ});
    enter.op(7);
    write("iap_receive", "enter", enter.out);

    IapScript erase; // erase, then the answer in two pieces
    erase.op(2);
    const Bytes erased = count_answer(QIapTool::IAP_ERASE, 3);
    erase.chunk(Bytes(erased.begin(), erased.begin() + 2));
    erase.chunk(Bytes(erased.begin() + 2, erased.end()));
    write("iap_receive", "erase", erase.out);

    IapScript write_image; // 1500 bytes: blocks of 1024 and 476, each echoed, then end
    write_image.op(3);
    append(write_image.out, le16(1500));
    write_image.op(7);
    write_image.chunk(count_answer(QIapTool::IAP_W_BLK, 1024));
    write_image.op(7);
    write_image.chunk(count_answer(QIapTool::IAP_W_BLK, 476));
    write_image.op(6);
    write_image.chunk({QIapTool::IAP_END});
    write_image.chunk({QIapTool::IAP_APP_RUN});
    write("iap_receive", "write-end", write_image.out);

    IapScript read; // count 2, then read back a block of 64 and one of 16 bytes
    read.op(4);
    read.chunk(count_answer(QIapTool::IAP_BLK_CNT, 2));
    read.op(5);
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    read.op(7);
    read.chunk(block_frame(data));
    read.op(7);
    read.chunk(block_frame(Bytes(data.begin(), data.begin() + 16)));
    write("iap_receive", "count-readback", read.out);
}

// ---- hid_descriptor ------------------------------------------------------------------

// The test suite's descriptor files: hex bytes, '#' comments, "expect ..." lines. Each
// seed asks about the first report ID the file expects a length for.
void hid_descriptor(const fs::path &descriptors)
{
    for (const auto &entry : fs::directory_iterator(descriptors)) {
        std::ifstream in(entry.path());
        Bytes d{0};
        std::string line;
        bool asked = false;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            unsigned id = 0;
            if (std::sscanf(line.c_str(), " expect output %u", &id) == 1) {
                if (!asked)
                    d[0] = uint8_t(id);
                asked = true;
                continue;
            }
            std::istringstream tokens(line);
            std::string token;
            while (tokens >> token)
                d.push_back(uint8_t(std::stoul(token, nullptr, 16)));
        }
        write("hid_descriptor", entry.path().stem().string().c_str(), d);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus <corpus folder>\n");
        return 2;
    }
    g_root = argv[1];
    container_signed();
    ota_request();
    mc_answer();
    gx_answer();
    iap_receive();
    hid_descriptor(MIRELO_HID_DESCRIPTORS);
    return 0;
}
