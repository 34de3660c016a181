// The 16-bit byte sum that guards the firmware containers' header and image and the serial
// boot loader's block frames. One definition for both, and no Qt, so the container library
// and the serial worker share it without either linking the other.
#pragma once

#include <cstdint>

// Every byte taken unsigned, total modulo 65536. A length of 0 or less sums to 0.
inline uint16_t sum16(const void *data, int length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Unsigned wrap-around keeps the low 16 bits exact however long the range is.
    uint32_t total = 0;
    for (int i = 0; i < length; ++i)
        total += p[i];
    return uint16_t(total);
}
