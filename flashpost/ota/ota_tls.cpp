#include "ota_tls.h"

#include "ota_settings.h"
#include "platform.h"

#include <QString>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>

void init_openssl()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
}

SSL_CTX *create_context()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        perror("Unable to create SSL context");
        return nullptr;
    }
    // No session resumption: a device fetches its image once, so cached sessions and
    // tickets would only cost every handshake a ticket or a cache entry. It also keeps a
    // device that offers an old session (a retry after a failed download) from a fatal
    // handshake error: with peer verification on and no session-id context, OpenSSL ends
    // any TLS 1.2 resumption with an internal-error alert. Offered sessions are ignored
    // and a full handshake follows.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    // A device's request carries its password: deciphered records are wiped once read,
    // and a connection's buffers as they are released, not left in freed memory.
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    // A record's header and body in one receive instead of two.
    SSL_CTX_set_read_ahead(ctx, 1);
    // A session holds a receive buffer and a send buffer of a full record each. The first
    // is idle once the request is read, the second between writes; with hundreds of
    // sessions at once neither is worth keeping while idle.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

bool ota_apply_tls_floor(SSL_CTX *ctx, const OtaSettings &settings, QString *note)
{
    if (note)
        note->clear();
    const int version = settings.tls_min_version;
    const QString name = ota_tls_version_name(version);
    if (!ctx || name.isEmpty())
        return false;
    if (SSL_CTX_set_min_proto_version(ctx, version) != 1)
        return false;
    if (version >= TLS1_2_VERSION)
        return true;
    // TLS 1.0 and 1.1 sign the handshake with MD5+SHA-1 and derive keys with them; OpenSSL 3
    // admits those protocols at security level 0 only. The level is per context, so it
    // applies to every connection, TLS 1.2 ones included: that is why it is only ever
    // lowered on request.
    SSL_CTX_set_security_level(ctx, 0);
    if (note)
        *note = QStringLiteral("TLS floor lowered to %1 for older devices ([tls] min_version): "
                               "OpenSSL security level 0 applies to every connection")
                    .arg(name);
    return true;
}

namespace {

// One PEM object from memory, installed by `install`; shared by the two installers.
template <class Object, class Read, class Install, class Free>
int install_pem(SSL_CTX *ctx, const unsigned char *pem, int len, Read read, Install install, Free release)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return TLS_NO_STREAM;
    int status = TLS_INSTALLED;
    if (len <= 0 || BIO_write(bio, pem, len) <= 0) {
        status = TLS_NO_STREAM;
    } else if (Object *object = read(bio, nullptr, nullptr, nullptr)) {
        if (!ctx || install(ctx, object) <= 0)
            status = TLS_REFUSED;
        release(object);
    } else {
        status = TLS_BAD_PEM;
    }
    BIO_free(bio);
    // A failed parse leaves its reasons queued on this thread; they belong to nobody.
    ERR_clear_error();
    return status;
}

} // namespace

int use_certificate_pem(SSL_CTX *ctx, const unsigned char *pem, int len)
{
    return install_pem<X509>(ctx, pem, len, PEM_read_bio_X509, SSL_CTX_use_certificate, X509_free);
}

int use_private_key_pem(SSL_CTX *ctx, const unsigned char *pem, int len)
{
    return install_pem<EVP_PKEY>(ctx, pem, len, PEM_read_bio_PrivateKey, SSL_CTX_use_PrivateKey,
                                 EVP_PKEY_free);
}

TlsConfigureResult configure_context(SSL_CTX *ctx, const unsigned char *cert, int cert_len,
                                     const unsigned char *key, int key_len)
{
    if (!ctx)
        return TLS_CERTIFICATE_UNUSABLE;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, nullptr);
    // The key goes in first: a certificate installed after it silently drops a key of
    // another pair, which the final check then names as such, while a refusal of either
    // on its own (a damaged record, a key too weak for the security level) stays its own.
    if (use_private_key_pem(ctx, key, key_len) != TLS_INSTALLED)
        return TLS_KEY_UNUSABLE;
    if (use_certificate_pem(ctx, cert, cert_len) != TLS_INSTALLED)
        return TLS_CERTIFICATE_UNUSABLE;
    const bool paired = SSL_CTX_check_private_key(ctx) == 1;
    ERR_clear_error();
    return paired ? TLS_CONFIGURED : TLS_KEY_MISMATCH;
}

bool tls_credentials_usable(const QByteArray &cert, const QByteArray &key)
{
    SSL_CTX *check = create_context();
    const bool usable =
        check && configure_context(check, reinterpret_cast<const unsigned char *>(cert.constData()),
                                   cert.size(), reinterpret_cast<const unsigned char *>(key.constData()),
                                   key.size()) == TLS_CONFIGURED;
    SSL_CTX_free(check);
    return usable;
}

// ---- the connection stream
//
// OpenSSL's own socket stream writes with plain send(), and on Linux a send to a peer that
// has reset the connection raises SIGPIPE, whose default action ends the process. This
// stream is the same thing with socket_send(), which never raises it (MSG_NOSIGNAL), so
// the failure stays an error return.

namespace {

int nosignal_write(BIO *bio, const char *data, int len)
{
    const intptr_t fd = reinterpret_cast<intptr_t>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int n = socket_send(fd, data, len);
    if (n < 0 && socket_would_block())
        BIO_set_retry_write(bio);
    return n;
}

int nosignal_read(BIO *bio, char *data, int len)
{
    const intptr_t fd = reinterpret_cast<intptr_t>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int n = socket_receive(fd, data, len);
    if (n < 0 && socket_would_block())
        BIO_set_retry_read(bio);
    return n;
}

int nosignal_puts(BIO *bio, const char *text) { return nosignal_write(bio, text, int(strlen(text))); }

long nosignal_ctrl(BIO *bio, int cmd, long, void *ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP: return 1;
    case BIO_C_GET_FD:
        if (ptr)
            *static_cast<int *>(ptr) = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        return long(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    default: return 0;
    }
}

int nosignal_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *g_nosignal_method = nullptr;
std::once_flag g_nosignal_once;

void make_nosignal_method()
{
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (!m)
        return;
    BIO_meth_set_write(m, nosignal_write);
    BIO_meth_set_read(m, nosignal_read);
    BIO_meth_set_puts(m, nosignal_puts);
    BIO_meth_set_ctrl(m, nosignal_ctrl);
    BIO_meth_set_create(m, nosignal_create);
    g_nosignal_method = m;
}

} // namespace

int ssl_attach_socket(SSL *ssl, int fd)
{
    if (!ssl || fd < 0)
        return 0;
    // One method table for the whole process, made once and kept: OpenSSL frees nothing of
    // it and it is shared by every session thread.
    std::call_once(g_nosignal_once, make_nosignal_method);
    if (!g_nosignal_method)
        return 0;
    BIO *bio = BIO_new(g_nosignal_method);
    if (!bio)
        return 0;
    BIO_set_data(bio, reinterpret_cast<void *>(intptr_t(fd)));
    SSL_set_bio(ssl, bio, bio);
    // Every send is a whole TLS record or flight, so nothing is gained by holding one back;
    // under Nagle's rule a short record (the header) can hold the next one until the
    // device's delayed acknowledgement.
    socket_send_at_once(fd);
    return 1;
}
