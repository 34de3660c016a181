// What a device says about itself (its 32-byte parameter block) turned into the texts of
// the window's Info and Ethernet panels, and the block's wire form. No widgets here, so
// tests and the benchmark use the same code as the window.
#pragma once

#include "devframe.h"
#include "gx.h"
#include "hostnet.h" // ipv4_text, ipv4_string

#include <QByteArray>
#include <QString>

#include <string>

// Bytes of a parameter block on the wire: eight little-endian 32-bit numbers.
constexpr int PARAM_SIZE = int(devframe::PARAM_SIZE);

// Number of named models; a model index at or above it has no name.
constexpr int MODEL_COUNT = 51;

// Decodes the block from PARAM_SIZE bytes at `p` (little-endian, whatever the host).
gx_param param_from_bytes(const char *p);
// The block's PARAM_SIZE wire bytes.
QByteArray param_to_bytes(const gx_param &param);

// "V%1.%2.%3": minor nibble from bits 8-11, patch from the low byte, major from bits
// 12-27. The odd order is how the devices pack it.
QString sw_version_text(uint32_t word);
// "V%1.%2": everything above the low byte, then the low byte.
QString hw_version_text(uint32_t word);
// The model's designation, or the translated "Unknown Model" past the table.
QString model_name(uint32_t model);

// The same texts as plain strings, for programs that show no translated text (gxtool) and
// must keep up with a thousand answers. The window's texts are made from these.
std::string sw_version_string(uint32_t word);
std::string hw_version_string(uint32_t word);
// The model's designation, or null past the table.
const char *model_designation(uint32_t model);
// The dotted text's number, or 0 when the text is not an IPv4 address.
uint32_t ipv4_number(const QString &text);

// The eight texts the panels show for one block.
struct ParamTexts {
    QString sn;
    QString sw_ver;
    QString hw_ver;
    QString model;
    QString ip;
    QString netmask;
    QString gateway;
    QString dns;
};
ParamTexts param_texts(const gx_param &param);

// A listed device: serial number in the low half, an IPv4 address in the high half.
inline quint64 device_key(uint32_t sn, uint32_t ip) { return (quint64(ip) << 32) | sn; }
