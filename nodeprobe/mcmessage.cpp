/*
 * Builds the search and write requests and decodes a received datagram into an Answer, leaving the
 * frame layout to devframe.
 */
#include "mcmessage.h"

#include "devframe.h"

namespace mc {

QByteArray search_request()
{
    QByteArray out(2, '\0');
    devframe::put_request(reinterpret_cast<uint8_t *>(out.data()), CMD_SEARCH);
    return out;
}

QByteArray write_request(const gx_param &param)
{
    uint8_t block[devframe::PARAM_SIZE];
    devframe::put_param(block, param);
    QByteArray out(2 + int(sizeof block), '\0');
    devframe::put_request(reinterpret_cast<uint8_t *>(out.data()), CMD_MC_W_PARAM, block, sizeof block);
    return out;
}

Answer read_answer(const QByteArray &d)
{
    Answer a;
    a.length = d.size();
    const auto byte = [&d](int i) { return i < d.size() ? static_cast<unsigned char>(d.at(i)) : 0u; };
    // Comes before the empty check, so even an empty datagram gets the short-datagram status.
    a.status = devframe::plain_status(uint8_t(byte(1)));
    if (d.isEmpty())
        return a;
    a.empty = false;
    a.code = static_cast<unsigned char>(byte(0));
    // With 20 bytes, has_param stays false while code and length still tell what arrived.
    if ((a.code == CMD_R_PARAM || a.code == CMD_SEARCH) && d.size() >= PARAM_ANSWER_SIZE) {
        a.has_param = true;
        a.param = devframe::get_param(reinterpret_cast<const uint8_t *>(d.constData()) + 2);
    }
    // Filled whatever the code: in a parameter answer this byte belongs to the block, so check
    // code first.
    if (d.size() > 3)
        a.relay_op = static_cast<signed char>(d.at(3));
    return a;
}

} // namespace mc
