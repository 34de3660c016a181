/*
 * Builds a certificate in memory, signs it with its own new key and hands both back as PEM text.
 * Serial, validity, public key and names are set first, then the extensions, then the signature
 * that covers them all, and last the PEM output. The key, certificate and PEM buffers sit in smart
 * pointers, so an early return frees them.
 */
#include "selfsigned.h"

#include "hostnet.h"

#include <QStringList>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

template <class T, void (*F)(T *)> struct Free {
    void operator()(T *p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

bool add_extension(X509 *cert, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject. The "hash" key identifier is computed from the
    // subject's public key, so that key must be set before this runs.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

QByteArray pem_text(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(n));
}

} // namespace

int make_self_signed(const QList<quint32> &ips, const QStringList &dns_names, int days, QByteArray *cert_pem,
                     QByteArray *key_pem)
{
    Pkey key(EVP_RSA_gen(2048));
    Cert cert(X509_new());
    if (!key || !cert || days <= 0)
        return -1;

    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
        return -1;
    serial_bytes[0] &= 0x7f; // positive
    BIGNUM *serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    const bool serial_ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    if (!serial_ok)
        return -1;

    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    // Starts a minute in the past, so a client whose clock runs slightly behind does not find it
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Mirelo device tools"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("flashpost OTA server"), -1, -1, 0);
    // Copies the name as it stands, so it must follow both entries.
    X509_set_issuer_name(cert.get(), name);

    QStringList alt;
    for (quint32 ip : ips)
        alt << QStringLiteral("IP:") + ipv4_text(ip);
    for (const QString &dns : dns_names)
        alt << QStringLiteral("DNS:") + dns;
    if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
        !add_extension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(cert.get(), NID_subject_key_identifier, "hash") ||
        (!alt.isEmpty() &&
         !add_extension(cert.get(), NID_subject_alt_name, alt.join(QLatin1Char(',')).toLatin1())))
        return -1;
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return -1;

    Bio cert_bio(BIO_new(BIO_s_mem()));
    Bio key_bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted. Both texts are produced before either output is
    // assigned, so a failure leaves the caller's arrays as they were.
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return -1;
    *cert_pem = pem_text(cert_bio.get());
    *key_pem = pem_text(key_bio.get());
    // The error queue belongs to the thread; entries left in it could mislead a later
    // SSL_get_error.
    ERR_clear_error();
    return 0;
}
