// TLS server set-up for the OTA sessions (OpenSSL 3), and the connection stream that
// carries a session's TLS records.
#pragma once

#include <openssl/ssl.h>

// Status of use_certificate_pem and use_private_key_pem.
enum TlsInstallStatus {
    TLS_INSTALLED = 0,
    TLS_NO_STREAM = -28,  // the text could not be placed into the memory stream
    TLS_BAD_PEM = -5,     // the text holds no PEM object of the wanted kind
    TLS_REFUSED = -12,    // the context refused the certificate or key
};

// Loads the library's error strings and initialises it. Safe to call more than once.
void init_openssl();

// A server context for any TLS version the library offers, or null (after printing
// "Unable to create SSL context" and the system's error to standard error).
SSL_CTX *create_context();

// Installs the PEM certificate and key held in memory (their statuses are not examined:
// a context without them simply fails every handshake) and asks clients for no
// certificate they could make count: peer verification is on but nothing is trusted, so a
// client offering a certificate is refused and one offering none is accepted.
void configure_context(SSL_CTX *ctx, const unsigned char *cert, int cert_len,
                       const unsigned char *key, int key_len);

int use_certificate_pem(SSL_CTX *ctx, const unsigned char *pem, int len);
int use_private_key_pem(SSL_CTX *ctx, const unsigned char *pem, int len);

// Attaches a connected socket to `ssl` through a stream that sends with MSG_NOSIGNAL.
// A peer that has gone away then turns the next write (image or close alert) into an
// error for that session, instead of a SIGPIPE that would end the whole program. The
// descriptor stays owned by the caller. Returns 1 on success, 0 on failure.
int ssl_attach_socket(SSL *ssl, int fd);
