/*
 * Lets queued signals carry the session types between threads; run it before connecting them.
 */
#include "ota_types.h"

void register_sock_t_metatype()
{
    qRegisterMetaType<sock_t>("sock_t");
    qRegisterMetaType<OtaDelivery>();
}
