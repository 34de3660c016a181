#include "mcmessage.h"

#include "deviceparam.h"

namespace mc {

QByteArray search_request()
{
    QByteArray out(2, '\0');
    out[0] = char(CMD_SEARCH);
    out[1] = char(ERR_SUCCESS ^ STATUS_MASK);
    return out;
}

QByteArray write_request(const gx_param &param)
{
    QByteArray out(2, '\0');
    out[0] = char(CMD_MC_W_PARAM);
    out[1] = char(ERR_SUCCESS ^ STATUS_MASK);
    out += param_to_bytes(param);
    return out;
}

Answer read_answer(const QByteArray &d)
{
    Answer a;
    a.length = d.size();
    const auto byte = [&d](int i) { return i < d.size() ? static_cast<unsigned char>(d.at(i)) : 0u; };
    a.status = int(byte(1) ^ STATUS_MASK);
    if (d.isEmpty())
        return a;
    a.empty = false;
    a.code = static_cast<unsigned char>(byte(0));
    if ((a.code == CMD_R_PARAM || a.code == CMD_SEARCH) && d.size() >= PARAM_ANSWER_SIZE) {
        a.has_param = true;
        a.param = param_from_bytes(d.constData() + 2);
    }
    if (d.size() > 3)
        a.relay_op = static_cast<signed char>(d.at(3));
    return a;
}

} // namespace mc
