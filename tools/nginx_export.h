// Handing OTA serving over to nginx: the deciphered image, the TLS certificate and key,
// and an nginx configuration that admits devices by the same credential headers the OTA
// sessions check.
#pragma once

#include <string>

// Names of the files written beside the image (the image keeps the name devices ask for).
extern const char *const nginx_export_config_name; // "ota-nginx.conf", mode 0600 (holds the credentials)
extern const char *const nginx_export_cert_name;   // "ota-cert.pem", mode 0644
extern const char *const nginx_export_key_name;    // "ota-key.pem", mode 0600

// Writes into `dir` the deciphered image of `container_path`, an nginx `server` block that
// serves only that image's path over TLS with the OTA settings' certificate and key, and the
// refusal rules as nginx can express them. `settings_path` empty: the default search
// (ota_settings_locate). `port`: the port the server block listens on.
// Returns 0, or 1 with a one-line reason in *error.
//
// `dir` is made (0755) when missing; files already there under the same names are
// replaced, each at once, so a running nginx never reads half a file. The image is mode
// 0644 so nginx's worker user can read it, and carries the container's modification time
// (nginx's Last-Modified). The credentials appear in no message.
int nginx_export(const std::string &dir, const std::string &container_path, const std::string &settings_path,
                 int port, std::string *error);
