// A self-signed server certificate for the OTA server, for demos and for sites without
// their own certificate authority.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Makes an RSA-2048 key and a certificate for it, valid `days` days from now, whose
// subject alternative names are `ips` (IPv4, most significant octet first) and
// `dns_names`. The certificate may serve as its own trust anchor (curl --cacert).
// Returns 0 with both PEM texts, or -1.
int make_self_signed(const QList<quint32> &ips, const QStringList &dns_names, int days, QByteArray *cert_pem,
                     QByteArray *key_pem);
