// gxtool creds: makes flashpost's OTA settings file (credential key, enciphered
// certificate, private key, user name and password, time limits).
#include "cli.h"
#include "commands.h"
#include "keys.h"

#include "ota_settings.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace {

// Turns one command line into a new settings file. parse_plan checks how the options combine and
// settles the limits, the certificate's days and the destination; gather_values adds the user
// name, the password and a given PEM pair; ota_settings_make makes the file; print_made reports
// it. One OtaSettingsPlan is filled along that path, and the two checking steps return nothing to
// go on or an exit status that ends the command. The order matters: a wrong combination of options
// is refused before standard input is read or a random byte is drawn.
const char kName[] = "creds";
// Printed both ahead of the help text and after a usage error. It has no line end of its own
// because CommandLine adds one in both places.
const char kUsage[] = "usage: gxtool creds [--out FILE] [--force]\n"
                      "                    (--self-signed [--days N] | --cert CERT.pem --key KEY.pem)\n"
                      "                    (--user NAME | --random-user)\n"
                      "                    (--password-stdin | --random-password) [--show-password]\n"
                      "                    [--handshake-ms N] [--request-ms N] [--write-stall-ms N]\n"
                      "                    [--max-sessions N] [--max-sessions-per-address N]\n"
                      "                    [--tls-min VERSION]";

// The defaults named here are plain text, not taken from OtaLimits or OtaSettingsPlan, so a
// default changed there has to be changed here as well.
const char kHelp[] =
    "\n"
    "Makes the settings file flashpost's OTA server reads at start-up: the TLS certificate\n"
    "and private key devices see, and the user name and password they must send. Each value\n"
    "is stored enciphered (AES-256) under a fresh random credential key kept in the same\n"
    "file, so the file is created readable by its owner only (mode 0600); that permission is\n"
    "what protects it.\n"
    "\n"
    "  --out FILE          where to write; default: $FLASHPOST_OTA_SETTINGS if set, else\n"
    "                      ~/.config/mirelo/flashpost-ota.ini\n"
    "  --force             replace an existing file\n"
    "  --self-signed       make a new RSA-2048 key and a certificate for 127.0.0.1, this\n"
    "                      host's IPv4 addresses, localhost and the host name; its PEM is also\n"
    "                      written beside the settings as flashpost-ota-cert.pem (public) so\n"
    "                      clients can pin it (curl --cacert)\n"
    "  --days N            validity of the self-signed certificate (default 825)\n"
    "  --cert, --key       use this PEM certificate and private key instead\n"
    "  --user NAME         the user name devices send (at most 32 bytes)\n"
    "  --random-user       make one up\n"
    "  --password-stdin    read the password from the first line of standard input\n"
    "  --random-password   make one up (20 letters and digits)\n"
    "  --show-password     print the password (otherwise it is never shown)\n"
    "  --handshake-ms, --request-ms, --write-stall-ms\n"
    "                      session time limits in milliseconds (default 10000, 10000, 30000);\n"
    "                      the write stall limit applies to each 16 KiB record of the image\n"
    "                      and, after the last, to each acknowledgement from the device\n"
    "  --max-sessions N    devices served at once, one thread and one descriptor each\n"
    "                      (default 1024); connections beyond it are closed at once\n"
    "  --max-sessions-per-address N\n"
    "                      devices served at once from one network address (default 256)\n"
    "  --tls-min VERSION   oldest TLS version devices may use: 1.0, 1.1, 1.2 (default) or\n"
    "                      1.3. Below 1.2 the server runs at OpenSSL security level 0 for\n"
    "                      every connection; only for devices that cannot do TLS 1.2\n";

// 57 characters: l, I, O, 0 and 1 are left out because they are easily mistaken for one another
// when copied by hand.
const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Random text from kAlphabet without modulo bias, one character at a time into `put`.
bool random_text(int length, const std::function<void(char)> &put)
{
    // sizeof also counts the terminating zero, which must not be drawn; without it n is 57.
    const unsigned n = sizeof kAlphabet - 1;
    // `made` counts accepted characters only, so the loop may draw more bytes than `length`.
    for (int made = 0; made < length;) {
        unsigned char b;
        // On failure the characters already handed to `put` stay with the caller, which has to
        // give up the half-made text.
        if (RAND_bytes(&b, 1) != 1)
            return false;
        // 256 / 57 is 4 and 4 * 57 is 228, so bytes 228 to 255 are drawn again and each character
        // answers to exactly four byte values. Without this test the first 28 characters would
        // have five values each and come up more often.
        if (b < 256 / n * n) {
            put(kAlphabet[b % n]);
            ++made;
        }
    }
    return true;
}

// The first line of `in`, without its line end, straight into a secret: no buffer of the
// standard library ever holds the password.
SecretBytes read_password_line(FILE *in)
{
    SecretBytes line;
    // `c` is an int so that EOF stays distinct from a byte of value 255. Input that ends without a
    // newline still gives its text, and no input gives an empty line, which gather_values refuses.
    for (int c = fgetc(in); c != EOF && c != '\n'; c = fgetc(in))
        line.append(char(c));
    // A line from a CRLF file, "abc\r\n", gives "abc". One carriage return at most is dropped, and
    // the empty test keeps the index from becoming -1.
    if (!line.isEmpty() && line.constData()[line.size() - 1] == '\r')
        line.chop(1);
    return line;
}

// Loads a PEM file into a secret by way of an ordinary vector, because that is what read_file
// fills. When reading fails, *pem is left as it was.
bool read_pem(const std::string &path, SecretBytes *pem, std::string *error)
{
    std::vector<unsigned char> data;
    if (!read_file(path, 1 << 20, &data, error))
        return false;
    *pem = SecretBytes(reinterpret_cast<const char *>(data.data()), int(data.size()));
    // The vector gives its memory back without clearing it, and one of the files read here is the
    // private key. A plain memset just before the release could be optimised away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(data.data(), data.size());
    return true;
}

// Reads an option that must be a whole number above zero. An option that was not given counts as
// success and leaves *value alone, which is how the plan's defaults survive.
bool positive(const CommandLine &cl, const char *option, int *value, std::string *error)
{
    const std::string *text = cl.value(option);
    if (!text)
        return true;
    bool ok = false;
    // toInt also reports failure for a number too big for an int, such as 2147483648, so nothing
    // wraps round into a small limit.
    const int v = QString::fromStdString(*text).toInt(&ok);
    if (!ok || v <= 0) {
        const std::string name(option);
        // The option's name picks the wording: "handshake-ms" ends in -ms and speaks of
        // milliseconds, "max-sessions" does not. The size test comes first so that size() - 3
        // cannot go below zero.
        const bool ms = name.size() > 3 && name.compare(name.size() - 3, 3, "-ms") == 0;
        *error = "--" + name + (ms ? " wants a positive number of milliseconds" : " wants a positive number");
        return false;
    }
    *value = v;
    return true;
}

// NAME='value' on standard output, single-quoted so a shell expands nothing in it; written
// a byte at a time, so no quoted copy of a password is left anywhere.
void print_assignment(const char *name, const QByteArray &value)
{
    printf("%s='", name);
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens the string again: it's becomes 'it'\''s'.
    for (char c : value) {
        if (c == '\'')
            fputs("'\\''", stdout);
        else
            putchar(c);
    }
    fputs("'\n", stdout);
}

// The command line as a plan: the values devices will see and where the file goes. An
// empty *out means the default place. Returns nothing to go on, or the exit status.
std::optional<int> parse_plan(const CommandLine &cl, OtaSettingsPlan *plan, QString *out)
{
    if (!cl.positional().empty())
        return cl.usage_error("takes no file names; use --out");
    const bool self_signed = cl.has("self-signed");
    // The first comparison refuses --self-signed together with --cert, and neither of them; the
    // second refuses --cert without --key and the reverse. --self-signed with --key alone passes
    // the first and is caught by the second. gather_values relies on this when it reads both paths
    // without a null check.
    if (self_signed == bool(cl.value("cert")) || bool(cl.value("cert")) != bool(cl.value("key")))
        return cl.usage_error("give either --self-signed or both --cert and --key");
    // Equal means both or neither, and both cases are mistakes. The password options below are
    // tested the same way.
    if (cl.has("random-user") == bool(cl.value("user")))
        return cl.usage_error("give either --user or --random-user");
    if (cl.has("random-password") == cl.has("password-stdin"))
        return cl.usage_error("give either --password-stdin or --random-password");

    std::string error;
    // A reference, so each accepted number goes straight into the plan. The chain below stops at
    // the first bad option, and `error` then describes that one.
    OtaLimits &limits = plan->limits;
    if (!positive(cl, "handshake-ms", &limits.handshake_ms, &error) ||
        !positive(cl, "request-ms", &limits.request_ms, &error) ||
        !positive(cl, "write-stall-ms", &limits.write_stall_ms, &error) ||
        !positive(cl, "max-sessions", &limits.max_sessions, &error) ||
        !positive(cl, "max-sessions-per-address", &limits.max_sessions_per_address, &error) ||
        !positive(cl, "days", &plan->days, &error))
        return cl.usage_error(error);
    if (const std::string *v = cl.value("tls-min")) {
        // Zero stands for a name that is not known. Without the option the plan keeps its own
        // minimum version.
        plan->tls_min_version = ota_tls_version_from_name(QString::fromStdString(*v));
        if (plan->tls_min_version == 0)
            return cl.usage_error("--tls-min wants 1.0, 1.1, 1.2 or 1.3");
    }
    // --out wins over the environment variable, and that over the user's default path. A variable
    // that is set but empty counts as not set.
    if (const std::string *o = cl.value("out"))
        *out = QString::fromStdString(*o);
    else if (!qEnvironmentVariableIsEmpty(ota_settings_env))
        *out = QFile::decodeName(qgetenv(ota_settings_env));
    else
        *out = ota_settings_user_path();
    // Looked at before the password is read and a key is made, so a refusal costs the user
    // nothing.
    if (!cl.has("force") && QFileInfo::exists(*out))
        return cl.fail(out->toStdString() + ": already exists (use --force to replace it)");
    return std::nullopt;
}

// The user name, password and, for --cert and --key, the pair into the plan. Returns
// nothing to go on, or the exit status.
std::optional<int> gather_values(const CommandLine &cl, OtaCredentials *values)
{
    // An empty name gets through here and is refused by the length check below.
    if (const std::string *u = cl.value("user")) {
        values->user = QByteArray::fromStdString(*u);
    } else {
        // The prefix and six random characters make 10 bytes, well within the limit of 32.
        values->user = "dev-";
        if (!random_text(6, [values](char c) { values->user += c; }))
            return cl.fail("no random numbers");
    }
    // 20 characters out of 57 carry about 116 bits. parse_plan has made sure that exactly one
    // password option was given, so the other branch means standard input.
    if (cl.has("random-password")) {
        if (!random_text(20, [values](char c) { values->password.append(c); }))
            return cl.fail("no random numbers");
    } else {
        values->password = read_password_line(stdin);
    }
    // Devices decode at most 32 bytes, and a zero byte would end the value early.
    for (const QByteArray &v : {values->user, values->password.view()})
        if (v.isEmpty() || v.size() > 32 || v.contains('\0'))
            return cl.usage_error("user name and password need 1 to 32 bytes each");
    // The certificate and private key stay empty here. ota_settings_make gets the plan by pointer,
    // and print_made later takes the new certificate from that same plan.
    if (cl.has("self-signed"))
        return std::nullopt;
    std::string error;
    SecretBytes cert;
    if (!read_pem(*cl.value("cert"), &cert, &error) ||
        !read_pem(*cl.value("key"), &values->private_key, &error))
        return cl.fail(error);
    values->certificate = QByteArray(cert.constData(), cert.size()); // public: a plain copy
    return std::nullopt;
}

// Must run after ota_settings_make has succeeded, since it reports the file as made. Failing to
// write the public certificate copy is only a warning and leaves the exit status at 0.
void print_made(const CommandLine &cl, const QString &out, const OtaSettingsPlan &plan,
                const QStringList &names)
{
    printf("settings:    %s (mode 0600)\n", QFile::encodeName(out).constData());
    if (plan.tls_min_version < ota_tls_default_min_version)
        printf("TLS minimum: %s (below 1.2: OpenSSL security level 0 for every connection)\n",
               ota_tls_version_name(plan.tls_min_version).toLatin1().constData());
    if (cl.has("self-signed")) {
        // The copy goes into the folder of the settings file, wherever --out or the environment
        // variable put that.
        const QString cert_path = QFileInfo(out).absolutePath() + QStringLiteral("/flashpost-ota-cert.pem");
        const QByteArray &cert = plan.values.certificate;
        std::string cert_error;
        if (!write_file(QFile::encodeName(cert_path).toStdString(), cert.constData(), size_t(cert.size()),
                        0644, true, &cert_error))
            fprintf(stderr, "gxtool creds: %s (the settings are complete without it)\n", cert_error.c_str());
        else
            printf("certificate: %s (self-signed for %s; pin it with curl --cacert)\n",
                   QFile::encodeName(cert_path).constData(),
                   names.join(QStringLiteral(", ")).toUtf8().constData());
    }
    print_assignment("OTA_USER", plan.values.user);
    // A made-up password is printed only on request. Without --show-password this command gives
    // the user no other sight of it.
    if (cl.has("show-password"))
        print_assignment("OTA_PASS", plan.values.password.view());
    else
        printf(
            "password:    not shown (it was given on standard input or --show-password was not asked for)\n");
}

} // namespace

int cmd_creds(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    // path_option differs from value_option only in the advice given when the value begins with
    // "--": `--out --force` is answered with the hint to write ./--force.
    cl.path_option("out").path_option("cert").path_option("key").value_option("user");
    cl.value_option("days").value_option("handshake-ms").value_option("request-ms");
    cl.value_option("write-stall-ms").value_option("tls-min");
    cl.value_option("max-sessions").value_option("max-sessions-per-address");
    cl.flag("force").flag("self-signed").flag("random-user").flag("password-stdin");
    cl.flag("random-password").flag("show-password");
    // Help ends the command here too, with status 0, so a status being present does not by itself
    // mean a mistake.
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    OtaSettingsPlan plan;
    QString out;
    if (const std::optional<int> done = parse_plan(cl, &plan, &out))
        return *done;
    if (const std::optional<int> done = gather_values(cl, &plan.values))
        return *done;
    QStringList names;
    QString error;
    // Besides writing the file, this call fills `names`, which print_made lists as what the
    // self-signed certificate is for.
    if (ota_settings_make(out, &plan, &names, &error) != OTA_SETTINGS_OK)
        return cl.fail(error.toStdString());
    print_made(cl, out, plan, names);
    return GXTOOL_OK;
}
