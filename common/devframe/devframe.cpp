/*
 * Turns command frames and parameter blocks into bytes and back at fixed offsets, checking no
 * sizes, so callers must supply buffers that are large enough.
 */
#include "devframe.h"

#include "byteorder.h"

#include <cstring>

namespace devframe {

size_t put_request(uint8_t *out, uint8_t code, const uint8_t *payload, size_t payload_size)
{
    out[0] = code;
    out[1] = wire_status(ERR_SUCCESS);
    // The default payload is null, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (payload_size > 0)
        std::memcpy(out + 2, payload, payload_size);
    return 2 + payload_size;
}

gx_param get_param(const uint8_t *p)
{
    gx_param param;
    param.sn = get_le32(p);
    param.sw_ver = get_le32(p + 4);
    param.hw_ver = get_le32(p + 8);
    param.model = get_le32(p + 12);
    param.ip = get_le32(p + 16);
    param.netmask = get_le32(p + 20);
    param.gateway = get_le32(p + 24);
    param.dns = get_le32(p + 28);
    return param;
}

void put_param(uint8_t *p, const gx_param &param)
{
    put_le32(p, param.sn);
    put_le32(p + 4, param.sw_ver);
    put_le32(p + 8, param.hw_ver);
    put_le32(p + 12, param.model);
    // Fills bytes 16 to 31, the offsets from which get_param reads ip to dns.
    put_ipv4_settings(p + 16, param);
}

void put_ipv4_settings(uint8_t *p, const gx_param &param)
{
    put_le32(p, param.ip);
    put_le32(p + 4, param.netmask);
    put_le32(p + 8, param.gateway);
    put_le32(p + 12, param.dns);
}

} // namespace devframe
