// Helpers shared by the device access library's tests.
#pragma once

#include "gx.h"
#include "gxdevicecore.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>

#include <cstring>

namespace gxtest {

inline QByteArray hex(const gxsim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size())).toHex(' ').toUpper();
}

inline gxsim::Bytes bytes(std::initializer_list<int> list)
{
    gxsim::Bytes b;
    for (int v : list)
        b.push_back(uint8_t(v));
    return b;
}

// The calls that exchange with a device, so tables can name one per row.
enum class Call { Open, Close, RInfo, RParam, WParam, Relay };

// An output record with guard bytes on both sides: anything written outside the record
// shows up in intact() (and to ASan).
template <typename T> struct Guarded {
    uint8_t before[16];
    T value;
    uint8_t after[16];
    Guarded() { std::memset(this, 0xEE, sizeof *this); }
    bool intact() const
    {
        for (size_t i = 0; i < sizeof before; ++i)
            if (before[i] != 0xEE || after[i] != 0xEE)
                return false;
        return true;
    }
    bool untouched() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&value);
        for (size_t i = 0; i < sizeof value; ++i)
            if (p[i] != 0xEE)
                return false;
        return intact();
    }
};

} // namespace gxtest

Q_DECLARE_METATYPE(gxtest::Call)
Q_DECLARE_METATYPE(gxsim::Knobs)
Q_DECLARE_METATYPE(gxsim::Bytes)
Q_DECLARE_METATYPE(gx_relay_req)
