// TLS server set-up for the OTA sessions (OpenSSL 3), and the connection stream that
// carries a session's TLS records.
#pragma once

#include <openssl/ssl.h>

class QByteArray;
class QString;
struct OtaSettings;

// Status of use_certificate_pem and use_private_key_pem.
enum TlsInstallStatus {
    TLS_INSTALLED = 0,
    TLS_NO_STREAM = -28, // the text could not be placed into the memory stream
    TLS_BAD_PEM = -5,    // the text holds no PEM object of the wanted kind
    TLS_REFUSED = -12,   // the context refused the certificate or key
};

// Loads the library's error strings and initialises it. Safe to call more than once.
void init_openssl();

// A server context for any TLS version the library offers, or null (after printing
// "Unable to create SSL context" and the system's error to standard error). It resumes
// no sessions (no cache, no tickets): every connection gets a full handshake.
SSL_CTX *create_context();

// Result of configure_context: the first part that could not be used.
enum TlsConfigureResult {
    TLS_CONFIGURED = 0,
    TLS_CERTIFICATE_UNUSABLE = 1, // no PEM certificate, or one the context refused
    TLS_KEY_UNUSABLE = 2,         // no PEM private key, or one the context refused
    TLS_KEY_MISMATCH = 3,         // the private key does not belong to the certificate
};

// Installs the PEM certificate and key held in memory, checks that they belong together,
// and asks clients for no certificate they could make count: peer verification is on but
// nothing is trusted, so a client offering a certificate is refused and one offering none
// is accepted. A context that is not TLS_CONFIGURED fails every handshake: do not serve
// with it.
TlsConfigureResult configure_context(SSL_CTX *ctx, const unsigned char *cert, int cert_len,
                                     const unsigned char *key, int key_len);

// Whether a certificate and key in PEM would serve: configure_context on a context of
// its own, which is then let go.
bool tls_credentials_usable(const QByteArray &cert, const QByteArray &key);

// Sets the context's minimum protocol version to the settings' [tls] min_version. For
// 1.2 and 1.3 that is all: the security level stays what the library and the system
// configuration chose. Below 1.2 the context also drops to security level 0, because
// OpenSSL 3 refuses TLS 1.0 and 1.1 at every level above it (the handshake ends with an
// internal-error alert); level 0 is the whole price and nothing further is loosened.
//
// Call it once on a fresh context, before configure_context, so the certificate and key
// are checked at the level that will be in force.
//
// *note (may be null) is cleared, and gets the one English log line to show at start-up
// when the floor is below 1.2. Returns false, leaving the context as it was, when `ctx` is
// null or the settings hold no known version.
bool ota_apply_tls_floor(SSL_CTX *ctx, const OtaSettings &settings, QString *note);

int use_certificate_pem(SSL_CTX *ctx, const unsigned char *pem, int len);
int use_private_key_pem(SSL_CTX *ctx, const unsigned char *pem, int len);

// Attaches a connected socket to `ssl` through a stream that sends with MSG_NOSIGNAL.
// A peer that has gone away then turns the next write (image or close alert) into an
// error for that session, instead of a SIGPIPE that would end the whole program. The
// descriptor stays owned by the caller. Returns 1 on success, 0 on failure.
int ssl_attach_socket(SSL *ssl, int fd);
