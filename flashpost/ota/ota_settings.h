// The OTA credentials as configuration: a settings file (INI) holding the credential key,
// the four credential records and the session time limits.
//
//   [credentials]
//   key=<Base64 of the 32-byte credential key>
//   certificate=<Base64 of the certificate's CredentialBlob>   PEM X.509 certificate
//   private_key=<Base64 of the key's CredentialBlob>           PEM private key
//   user=<Base64 of the user name's CredentialBlob>
//   password=<Base64 of the password's CredentialBlob>
//   [limits]                     optional, each a positive number
//   handshake_ms=10000           milliseconds
//   request_ms=10000
//   write_stall_ms=30000
//   max_sessions=1024            sessions at once
//   max_sessions_per_address=256
//   [tls]                        optional
//   min_version=1.2              oldest TLS version served: 1.0, 1.1, 1.2 or 1.3
//
// A CredentialBlob is a 4-byte little-endian length followed by the value enciphered with
// AES-256-ECB under the credential key, over the length rounded up to 16. The key sits in
// the same file, so the enciphering only keeps the values out of plain sight; what keeps
// them secret is that the file is readable by its owner alone.
#pragma once

#include "ota_types.h"
#include "secret.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct aes_key_t;

// Environment variable naming the settings file; when set, no other place is looked at.
extern const char *const ota_settings_env;
// File name looked for beside the program and in the user's configuration folder.
extern const char *const ota_settings_file_name;

// Where the settings are looked for, in order: the file named by ota_settings_env alone
// when it is set; otherwise beside the program, then <config folder>/mirelo/.
QStringList ota_settings_candidates();
// The first candidate that exists, or an empty string.
QString ota_settings_locate();
// The user's own place (<config folder>/mirelo/flashpost-ota.ini), where gxtool writes
// by default.
QString ota_settings_user_path();

enum OtaSettingsStatus {
    OTA_SETTINGS_OK = 0,
    OTA_SETTINGS_MISSING = -2,     // no file
    OTA_SETTINGS_UNREADABLE = -13, // the file cannot be read or parsed
    OTA_SETTINGS_BAD_ENTRY = -22,  // an entry is missing or does not decode
    OTA_SETTINGS_WRITE = -5,       // writing the file failed
};

// The oldest TLS version served when the settings name none. Values are OpenSSL's
// protocol version numbers (TLS1_VERSION 0x0301 ... TLS1_3_VERSION 0x0304).
const int ota_tls_default_min_version = 0x0303; // TLS 1.2

// "1.0" ... "1.3" for TLS1_VERSION ... TLS1_3_VERSION; empty for anything else.
QString ota_tls_version_name(int version);
// The protocol version number for "1.0" ... "1.3" (surrounding spaces ignored), 0 for
// anything else.
int ota_tls_version_from_name(const QString &name);

struct OtaSettings {
    SecretBytes cred_key;   // 32 bytes
    QByteArray certificate; // CredentialBlob records as stored
    QByteArray private_key;
    QByteArray user;
    QByteArray password;
    OtaLimits limits;
    int tls_min_version = ota_tls_default_min_version; // [tls] min_version
};

// Reads the file. On OTA_SETTINGS_BAD_ENTRY *bad_entry names the entry ("credentials/key").
int ota_settings_read(const QString &path, OtaSettings *settings, QString *bad_entry);

// The file's text, as ota_settings_write stores it.
QByteArray ota_settings_text(const OtaSettings &settings);

// Writes the file readable and writable by its owner alone: the text goes into a new file
// created with those permissions beside the target, which then replaces the target, so no
// moment exists where the values could be read by others. Makes the folder (0700) if
// needed. 0 or OTA_SETTINGS_WRITE with *error set.
int ota_settings_write(const QString &path, const OtaSettings &settings, QString *error);

// True when nobody but the owner may read or write the file.
bool ota_settings_private(const QString &path);

// CredentialBlob records. open: 0 and the value's `length` bytes, or -1 when the record is
// too short for its length or deciphering fails.
QByteArray credential_blob_seal(const QByteArray &value, aes_key_t *key);
int credential_blob_open(const QByteArray &record, aes_key_t *key, QByteArray *value);

// The four values a settings file carries, in the clear. The destructor wipes them; the
// secret two wipe themselves wherever they go.
struct OtaCredentials {
    QByteArray certificate;  // PEM text
    SecretBytes private_key; // PEM text
    QByteArray user;         // UTF-8 text, as devices send it (Base64-encoded)
    SecretBytes password;

    OtaCredentials() = default;
    OtaCredentials(OtaCredentials &&) = default;
    OtaCredentials &operator=(OtaCredentials &&) = default;
    ~OtaCredentials() { wipe(); }
    void wipe();
};

// Seals the four values under `cred_key` (32 bytes) into `settings` (key and records; the
// limits are left as they are). False when the key is not 32 bytes or enciphering fails.
// The one place records are made: gxtool creds and the tests use it.
bool ota_credentials_seal(const OtaCredentials &values, const QByteArray &cred_key, OtaSettings *settings);

// Opens the records of `settings`: OTA_SETTINGS_OK, or OTA_SETTINGS_BAD_ENTRY with
// *bad_entry naming the first record that does not open ("credentials/password"). The
// user name and password end at their first zero byte, as the devices' side compares them,
// and an empty one counts as damaged: no device could ever be served with it. The one
// place records are opened: the window, gxtool serve and the nginx export use it.
int ota_credentials_open(const OtaSettings &settings, OtaCredentials *values, QString *bad_entry);

// What a new settings file is made of. An empty values.certificate asks for a self-signed
// certificate and key for this host (ota_host_names), valid `days` days.
struct OtaSettingsPlan {
    OtaCredentials values;
    OtaLimits limits;
    int tls_min_version = ota_tls_default_min_version;
    int days = 825;
};

// The names a self-signed certificate is made for: 127.0.0.1 and this host's IPv4
// addresses, localhost and the host name.
struct OtaHostNames {
    QList<quint32> ips;
    QStringList dns;
    QStringList all() const; // the addresses as text, then the DNS names
};
OtaHostNames ota_host_names();

// Makes the settings file at `path`, the one way flashpost's settings are made: the
// self-signed certificate when the plan asks for one (left in plan->values.certificate,
// with what it names in *names), the pair checked usable (a pair flashpost could not
// install would only show later as failed handshakes), the values sealed under a fresh
// random credential key, and the file written readable by its owner alone. 0, or
// OTA_SETTINGS_WRITE with a one-line reason in *error.
int ota_settings_make(const QString &path, OtaSettingsPlan *plan, QStringList *names, QString *error);
