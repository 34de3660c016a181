/*
 * Turns the numeric fields of a device's parameter block into display text, and converts the block
 * to and from its wire bytes. Version numbers and model names are built first as plain strings;
 * the QString variants wrap those, so both kinds of caller show the same text. param_texts gathers
 * the panel texts from these helpers and ipv4_text. The functions share no changing state, only
 * the constant name table.
 */
#include "deviceparam.h"

#include <charconv>

#include "devframe.h"

#include <QCoreApplication>
#include <QHostAddress>

namespace {

// The family's designations, indexed by the block's model field. Names stay untranslated:
// they are what is printed on the devices.
const char *const model_names[MODEL_COUNT] = {
    "MR-ER1 1-ch Ethernet relay", // 0
    "MR-ER2 2-ch Ethernet relay",
    "MR-ER4 4-ch Ethernet relay",
    "MR-ER8 8-ch Ethernet relay",
    "MR-ER16 16-ch Ethernet relay",
    "MR-ER32 32-ch Ethernet relay", // 5
    "MR-ER1P 1-ch PoE relay",
    "MR-ER2P 2-ch PoE relay",
    "MR-ER4P 4-ch PoE relay",
    "MR-ER8P 8-ch PoE relay",
    "MR-WR1 1-ch Wi-Fi relay", // 10
    "MR-WR2 2-ch Wi-Fi relay",
    "MR-WR4 4-ch Wi-Fi relay",
    "MR-WR8 8-ch Wi-Fi relay",
    "MR-UR1 1-ch USB relay",
    "MR-UR2 2-ch USB relay", // 15
    "MR-UR4 4-ch USB relay",
    "MR-UR8 8-ch USB relay",
    "MR-DR4 4-ch DIN-rail relay",
    "MR-DR8 8-ch DIN-rail relay",
    "MR-DR16 16-ch DIN-rail relay", // 20
    "MR-SSR4 4-ch solid-state relay",
    "MR-SSR8 8-ch solid-state relay",
    "MR-IO8 8-in/8-out I/O module",
    "MR-IO16 16-in/16-out I/O module",
    "MR-AI8 8-ch analog input", // 25
    "MR-AO4 4-ch analog output",
    "MR-S232 RS-232 to Ethernet",
    "MR-S485 RS-485 to Ethernet",
    "MR-S422 RS-422 to Ethernet",
    "MR-S2x232 2-port RS-232 to Ethernet", // 30
    "MR-S2x485 2-port RS-485 to Ethernet",
    "MR-S4x485 4-port RS-485 to Ethernet",
    "MR-SW232 RS-232 to Wi-Fi",
    "MR-SW485 RS-485 to Wi-Fi",
    "MR-U232 USB to RS-232", // 35
    "MR-U485 USB to RS-485",
    "MR-UTTL USB to TTL serial",
    "MR-CE1 CAN to Ethernet",
    "MR-CE2 2-port CAN to Ethernet",
    "MR-CU1 USB to CAN", // 40
    "MR-CS1 CAN to RS-485",
    "MR-MG1 Modbus gateway",
    "MR-MG2 Modbus TCP/RTU gateway",
    "MR-KB1 keypad relay controller",
    "MR-TS1 temperature sensor node", // 45
    "MR-TH1 temperature/humidity node",
    "MR-DM1 door access controller",
    "MR-PW1 power monitor",
    "MR-LC1 LoRa to Ethernet",
    "MR-X1 evaluation board", // 50
};

} // namespace

// The caller must have checked the length: no size is passed, and PARAM_SIZE bytes are read from
// `p`.
gx_param param_from_bytes(const char *p) { return devframe::get_param(reinterpret_cast<const uint8_t *>(p)); }

QByteArray param_to_bytes(const gx_param &param)
{
    // Sized in full beforehand, because put_param writes through a raw pointer and cannot grow the
    // array.
    QByteArray out(PARAM_SIZE, '\0');
    devframe::put_param(reinterpret_cast<uint8_t *>(out.data()), param);
    return out;
}

namespace {

// Decimal digits without the locale or a format string: these run for every answer of a
// network of a thousand devices.
void put_number(std::string &out, uint32_t value)
{
    // Ten digits hold the largest 32-bit value, 4294967295, so to_chars cannot run out of room. It
    // writes no terminator, hence the append by range.
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace

// For example, 0x00012305 gives "V3.5.18": nibble 3, low byte 5, then 0x12 from bit 12 up. The top
// four bits are masked off and do not show.
std::string sw_version_string(uint32_t w)
{
    std::string text = "V";
    put_number(text, (w >> 8) & 0xF);
    text += '.';
    put_number(text, w & 0xFF);
    text += '.';
    put_number(text, (w >> 12) & 0xFFFF);
    return text;
}

// The first number is not limited to a byte: 0x0102 gives "V1.2", but 0x00010203 gives "V258.3".
std::string hw_version_string(uint32_t w)
{
    std::string text = "V";
    put_number(text, w >> 8);
    text += '.';
    put_number(text, w & 0xFF);
    return text;
}

const char *model_designation(uint32_t model)
{
    // The index comes from a device, so it is checked before the table is touched: 50 is the last
    // name, 51 gives null.
    return model < uint32_t(MODEL_COUNT) ? model_names[model] : nullptr;
}

QString sw_version_text(uint32_t w) { return QString::fromLatin1(sw_version_string(w).c_str()); }

QString hw_version_text(uint32_t w) { return QString::fromLatin1(hw_version_string(w).c_str()); }

QString model_name(uint32_t model)
{
    // Null must be caught here, since it marks a model without a name and the window needs some
    // text to show.
    if (const char *name = model_designation(model))
        return QString::fromLatin1(name);
    return QCoreApplication::translate("Widget", "Unknown Model");
}

uint32_t ipv4_number(const QString &text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    return address.toIPv4Address();
}

ParamTexts param_texts(const gx_param &param)
{
    ParamTexts t;
    t.sn = QString::number(param.sn);
    t.sw_ver = sw_version_text(param.sw_ver);
    t.hw_ver = hw_version_text(param.hw_ver);
    t.model = model_name(param.model);
    t.ip = ipv4_text(param.ip);
    t.netmask = ipv4_text(param.netmask);
    t.gateway = ipv4_text(param.gateway);
    t.dns = ipv4_text(param.dns);
    return t;
}
