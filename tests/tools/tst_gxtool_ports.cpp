// gxtool ports: the listing fed with made-up ports and access answers, the real access
// check run as other users on files of the test's own, and the real program as root and
// as an unprivileged user.
#include "programrun.h"
#include "skip_or_fail.h"
#include "serial_ports.h"
#ifdef __linux__
#include "usb_details_sysfs.h"
#endif

#include <QSerialPortInfo>
#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using access_table = std::map<std::string, port_access>;
// The macro registers the type for the test data columns and has to stand at global scope, outside
// the unnamed namespace below. The map goes in under its alias because the comma in its template
// arguments would split it into two macro arguments.
Q_DECLARE_METATYPE(std::vector<serial_port_record>)
Q_DECLARE_METATYPE(access_table)

namespace {

// Builds one made-up port. An omitted text stays empty and an omitted id stays an empty optional,
// which is not the same as an id of 0, so a row can give a vendor without a product.
serial_port_record port(const char *location, const char *description = "", const char *manufacturer = "",
                        std::optional<uint16_t> vendor = {}, std::optional<uint16_t> product = {})
{
    // The values are matched to the record's fields by position, so reordering those fields would
    // silently swap texts such as description and manufacturer.
    return serial_port_record{location, description, manufacturer, vendor, product};
}

// The answer for a port this user may not open. An empty group means there is none to offer;
// pending means the account is in the group but the running login is not.
port_access denied(const char *group = "", bool pending = false) { return port_access{true, group, pending}; }

} // namespace

// QtTest runs initTestCase first and each slot ending in _data before the slot it feeds, once per
// row of that table. The members filled by initTestCase are only read afterwards. Tests that need
// another user look at m_can_switch_users before they use the ids or setpriv.
class TestGxtoolPorts : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Empty when the program is not found on the search path.
    QString m_setpriv;
    // Both ids stay 0 when the lookup fails, and 0 is also root's id, so they mean something only
    // once m_can_switch_users is true.
    uid_t m_nobody = 0;
    gid_t m_nogroup = 0;
    bool m_can_switch_users = false;

    // The arguments that make setpriv run a program as `nobody` with the given group and
    // supplementary groups.
    QStringList as_nobody(gid_t gid, const QList<gid_t> &groups) const
    {
        // Exactly one option about supplementary groups is always passed: setpriv refuses a new
        // group id without one, and root's own groups must not leak into the check. With user id
        // 65534, group 65534 and groups 20 and 44 the result is --reuid=65534 --regid=65534
        // --groups=20,44. The caller appends the program and its arguments.
        QStringList ids;
        for (gid_t g : groups)
            ids << QString::number(g);
        return {QStringLiteral("--reuid=%1").arg(m_nobody), QStringLiteral("--regid=%1").arg(gid),
                groups.isEmpty() ? QStringLiteral("--clear-groups")
                                 : QStringLiteral("--groups=") + ids.join(',')};
    }

private slots:
    void initTestCase()
    {
        // QTemporaryDir creates its folder for the owner alone. Mode 0711 lets others pass through
        // to a path they know, but not list the folder.
        QVERIFY(m_dir.isValid());
        // Other users must be able to reach the files inside.
        QCOMPARE(chmod(QFile::encodeName(m_dir.path()).constData(), 0711), 0);
        m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // Each lookup may reuse the previous one's storage, so the numbers are taken at once.
        const passwd *nobody = getpwnam("nobody");
        const bool have_nobody = nobody != nullptr;
        // A missing account gives 0 here and in m_nobody; have_nobody is what tells that apart
        // from a real id.
        const gid_t nobody_gid = nobody ? nobody->pw_gid : 0;
        m_nobody = nobody ? nobody->pw_uid : 0;
        const group *nogroup = getgrnam("nogroup");
        m_nogroup = nogroup ? nogroup->gr_gid : 0;
        const bool have_nogroup = nogroup != nullptr;
        // Only its existence matters at this point. The data rows look the group up by name when
        // they run.
        const bool have_dialout = getgrnam("dialout") != nullptr;
        // The pending-group case relies on nobody's account having nogroup as its group.
        m_can_switch_users = geteuid() == 0 && !m_setpriv.isEmpty() && have_nobody && have_nogroup &&
                             have_dialout && nobody_gid == m_nogroup;
    }

    // Each row gives the ports, the access answers by location, and the exact text expected on
    // each output. A port missing from the access table counts as accessible. In the last row the
    // text is split after the byte ae because the letters C, B and A are hex digits and would
    // otherwise be read as part of the escape.
    void listing_data()
    {
        QTest::addColumn<std::vector<serial_port_record>>("ports");
        QTest::addColumn<access_table>("access");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");

        // The message belongs to the error output, so whoever reads the listing itself gets no
        // lines at all.
        QTest::newRow("no ports") << std::vector<serial_port_record>{} << access_table{} << QByteArray()
                                  << QByteArray("no serial ports found\n");
        // The longest location, /dev/ttyACM10, has 13 characters and is followed by two spaces, so
        // the details start after 15 characters on every line; /dev/ttyS0 with its 10 gets five
        // spaces. A vendor without a product prints no ids, and ids keep their leading zeros, as
        // in 0403:0001.
        QTest::newRow("details as known, locations aligned")
            << std::vector<serial_port_record>{port("/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller",
                                                    "Silicon Labs", 0x10c4, 0xea60),
                                               port("/dev/ttyS0"),
                                               port("/dev/ttyACM10", "", "Raspberry Pi", 0x2e8a, {}),
                                               port("/dev/ttyUSB1", "", "", 0x0403, 0x0001)}
            << access_table{}
            << QByteArray("/dev/ttyUSB0   CP2102 USB to UART Bridge Controller, Silicon Labs, 10c4:ea60\n"
                          "/dev/ttyS0     no details known\n"
                          "/dev/ttyACM10  Raspberry Pi\n"
                          "/dev/ttyUSB1   0403:0001\n")
            << QByteArray();
        // Only the first port has an entry in the access table, so only its line carries the mark,
        // though both ports have the same details.
        QTest::newRow("a group to join")
            << std::vector<serial_port_record>{port("/dev/ttyUSB0", "FT232R USB UART", "FTDI", 0x0403,
                                                    0x6001),
                                               port("/dev/ttyUSB1", "FT232R USB UART", "FTDI", 0x0403,
                                                    0x6001)}
            << access_table{{"/dev/ttyUSB0", denied("dialout")}}
            << QByteArray(
                   "/dev/ttyUSB0  FT232R USB UART, FTDI, 0403:6001; no read/write access for this user\n"
                   "/dev/ttyUSB1  FT232R USB UART, FTDI, 0403:6001\n")
            << QByteArray(
                   "hint: add yourself to group dialout (sudo usermod -aG dialout $USER), then log out "
                   "and in again\n");
        // Two ports call for dialout, yet the hint names it once. The tty group is left out
        // although its port is marked as denied, because logging in again, which the hint asks for
        // anyway, is all it needs. The expected order is both that of the ports and alphabetical,
        // so this row does not tell the two apart.
        QTest::newRow("two groups, each named once; a pending one needs no joining")
            << std::vector<serial_port_record>{port("/dev/ttyUSB0"), port("/dev/ttyACM0"),
                                               port("/dev/ttyUSB1"), port("/dev/ttyS1")}
            << access_table{{"/dev/ttyUSB0", denied("dialout")},
                            {"/dev/ttyACM0", denied("uucp")},
                            {"/dev/ttyUSB1", denied("dialout")},
                            {"/dev/ttyS1", denied("tty", true)}}
            << QByteArray("/dev/ttyUSB0  no details known; no read/write access for this user\n"
                          "/dev/ttyACM0  no details known; no read/write access for this user\n"
                          "/dev/ttyUSB1  no details known; no read/write access for this user\n"
                          "/dev/ttyS1    no details known; no read/write access for this user\n")
            << QByteArray(
                   "hint: add yourself to groups dialout and uucp (sudo usermod -aG dialout,uucp $USER), "
                   "then log out and in again\n");
        // With nothing to join, the hint asks only for a new login and shows no usermod command.
        QTest::newRow("in the group, but not in this login")
            << std::vector<serial_port_record>{port("/dev/ttyUSB0", "CH340", "", 0x1a86, 0x7523)}
            << access_table{{"/dev/ttyUSB0", denied("dialout", true)}}
            << QByteArray("/dev/ttyUSB0  CH340, 1a86:7523; no read/write access for this user\n")
            << QByteArray("hint: your account is in group dialout but this login is not yet: log out and in "
                          "again\n");
        // Ports without a usable group are named by location in the hint, since there is no group
        // to name. Both kinds of advice share one line, joined by a semicolon, with the group to
        // join first.
        QTest::newRow("no group may, alone and beside one that may")
            << std::vector<serial_port_record>{port("/dev/ttyS0"), port("/dev/ttyUSB0"), port("/dev/ttyS1")}
            << access_table{{"/dev/ttyS0", denied()},
                            {"/dev/ttyUSB0", denied("dialout")},
                            {"/dev/ttyS1", denied()}}
            << QByteArray("/dev/ttyS0    no details known; no read/write access for this user\n"
                          "/dev/ttyUSB0  no details known; no read/write access for this user\n"
                          "/dev/ttyS1    no details known; no read/write access for this user\n")
            << QByteArray(
                   "hint: add yourself to group dialout (sudo usermod -aG dialout $USER), then log out "
                   "and in again; no group may read and write /dev/ttyS0 and /dev/ttyS1; an administrator "
                   "can grant access (a udev rule that sets its group or mode)\n");
        // Shown as escapes, as every text a device chose; the locations stay aligned on what
        // is shown.
        QTest::newRow("control characters from a device are not printed")
            << std::vector<serial_port_record>{port("/dev/ttyACM0", "Gadget\x1b]0;owned\x07",
                                                    "Evil\nCorp\x7f"),
                                               port("/dev/ttyX\x1b", "\xe2\x80\xae"
                                                                     "CBA")}
            << access_table{}
            << QByteArray("/dev/ttyACM0   Gadget\\x1b]0;owned\\x07, Evil\\x0aCorp\\x7f\n"
                          "/dev/ttyX\\x1b  \\u202eCBA\n")
            << QByteArray();
    }

    void listing()
    {
        QFETCH(std::vector<serial_port_record>, ports);
        QFETCH(access_table, access);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        // Records every lookup made by the formatter, so that a repeated or forgotten question
        // shows up in the count at the end.
        std::vector<std::string> asked;
        const port_listing listing = format_port_listing(ports, [&](const std::string &location) {
            asked.push_back(location);
            const auto it = access.find(location);
            // The default value stands for access granted, which lets the rows list only the ports
            // that are denied.
            return it == access.end() ? port_access() : it->second;
        });
        QCOMPARE(QByteArray::fromStdString(listing.out), out);
        QCOMPARE(QByteArray::fromStdString(listing.err), err);
        QCOMPARE(asked.size(), ports.size()); // each port asked about once
    }

    // The real check on files of the test's own, run by setpriv as `nobody`: the device
    // nodes here are not ours to change, and as root every check passes.
    void access_as_another_user_data()
    {
        QTest::addColumn<QString>("file");  // in the test's folder; created unless "absent"
        QTest::addColumn<QString>("owner"); // its group
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("gid");     // nobody's group while it runs
        QTest::addColumn<QString>("groups");  // its supplementary groups, comma-separated
        QTest::addColumn<QByteArray>("said"); // "<denied> <pending> <group>"

        // The file belongs to root with mode 0660, so nobody can get in only through the group,
        // and that group is the one to offer.
        QTest::newRow("group may, user not in it") << "a"
                                                   << "dialout" << 0660 << "nogroup"
                                                   << "" << QByteArray("1 0 dialout");
        // Same file as above, now reached through a supplementary group. A dash stands for no
        // group.
        QTest::newRow("group may, user in it") << "a"
                                               << "dialout" << 0660 << "nogroup"
                                               << "dialout" << QByteArray("0 0 -");
        // Here dialout is the process's own group and there are no supplementary ones; that alone
        // must be enough.
        QTest::newRow("group of the running process") << "a"
                                                      << "dialout" << 0660 << "dialout"
                                                      << "" << QByteArray("0 0 -");
        // The roles are swapped: the file belongs to nogroup, which is the account's own group,
        // while the process runs with dialout instead. Access fails now but a fresh login would
        // have it, hence denied and pending both 1.
        QTest::newRow("account in the group, this login not") << "b"
                                                              << "nogroup" << 0660 << "dialout"
                                                              << "" << QByteArray("1 1 nogroup");
        // Members of group root could read and write this file, but the answer must not suggest
        // joining that group.
        QTest::newRow("root's group is not offered") << "c"
                                                     << "root" << 0660 << "nogroup"
                                                     << "" << QByteArray("1 0 -");
        // The group bits are empty, so joining dialout would not help and it is not named.
        QTest::newRow("owner only") << "d"
                                    << "dialout" << 0600 << "nogroup"
                                    << "" << QByteArray("1 0 -");
        // Joining would bring reading only, and a port needs both reading and writing.
        QTest::newRow("group may only read") << "e"
                                             << "dialout" << 0640 << "nogroup"
                                             << "" << QByteArray("1 0 -");
        QTest::newRow("anyone may") << "f"
                                    << "root" << 0666 << "nogroup"
                                    << "" << QByteArray("0 0 -");
        // No file is created, so owner and mode go unused. A missing path is not reported as
        // denied.
        QTest::newRow("gone") << "absent"
                              << "root" << 0 << "nogroup"
                              << "" << QByteArray("0 0 -");
    }

    void access_as_another_user()
    {
        QFETCH(QString, file);
        QFETCH(QString, owner);
        QFETCH(int, mode);
        QFETCH(QString, gid);
        QFETCH(QString, groups);
        QFETCH(QByteArray, said);
        if (!m_can_switch_users)
            SKIP_OR_FAIL("needs root, setpriv, and the users nobody (group nogroup) and the group dialout");
        // The result is used without a null check, so the name must exist. For nogroup and dialout
        // the skip above ensures that.
        const auto group_id = [](const QString &name) { return getgrnam(name.toUtf8().constData())->gr_gid; };

        const QByteArray path = QFile::encodeName(m_dir.filePath(file));
        if (file != QLatin1String("absent")) {
            QFile f(m_dir.filePath(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            // User 0 stays the owner, so nobody never gets in through the owner bits.
            QCOMPARE(chown(path.constData(), 0, group_id(owner)), 0);
            // The mode is set explicitly because the umask trims the one given at creation: under
            // 022 a wanted 0660 would come out as 0640 and change the case.
            QCOMPARE(chmod(path.constData(), mode_t(mode)), 0);
        }
        QList<gid_t> supplementary;
        if (!groups.isEmpty())
            supplementary << group_id(groups);
        const ProgramRun r =
            run_program(m_setpriv, as_nobody(group_id(gid), supplementary)
                                       << QStringLiteral(PORT_ACCESS_PROBE) << QFile::decodeName(path));
        // The probe has to succeed even when access is denied; its answer is in the output, not in
        // the exit status.
        QVERIFY2(r.status == 0, r.err.constData());
        QCOMPARE(r.out, said + '\n');
    }

    // The real program as root and as nobody, with whatever ports this machine has. Where
    // nobody lacks access is asked of the shell's `test`, which shares no code with gxtool.
    void real_program_as_root_and_as_nobody()
    {
        // This first run uses the current user and needs no setpriv, so the checks down to the
        // skip work on any machine.
        const ProgramRun mine = run_program(QStringLiteral(GXTOOL_PROGRAM), {QStringLiteral("ports")});
        QCOMPARE(mine.status, 0);
        // Root must never be told that it lacks access. For other users either answer is accepted
        // here.
        QVERIFY2(!mine.out.contains("no read/write access") || geteuid() != 0, mine.out.constData());
        if (mine.out.isEmpty())
            QCOMPARE(mine.err, QByteArray("no serial ports found\n"));
        else if (geteuid() == 0)
            QVERIFY2(mine.err.isEmpty(), mine.err.constData());
        if (!m_can_switch_users)
            SKIP_OR_FAIL("needs root, setpriv, and the users nobody (group nogroup) and the group dialout");

        const QStringList nobody = as_nobody(m_nogroup, {});
        const ProgramRun theirs =
            run_program(m_setpriv, nobody + QStringList{QStringLiteral(GXTOOL_PROGRAM), "ports"});
        QCOMPARE(theirs.status, 0);
        // Splitting "a\nb\n" gives three parts, the last one empty; cutting at the number of
        // newlines leaves the two real lines. Empty output gives an empty list in the same way,
        // which the check after the loop relies on.
        const QList<QByteArray> lines = theirs.out.split('\n').mid(0, mine.out.count('\n'));
        QCOMPARE(theirs.out.count('\n'), mine.out.count('\n'));
        bool any_denied = false;
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray location = lines[i].split(' ').first();
            QCOMPARE(location,
                     mine.out.split('\n')[i].split(' ').first()); // the same ports in the same order
            // The shell receives the path as $0, an argument of its own, so it is never parsed as
            // part of the command.
            const ProgramRun may = run_program(
                m_setpriv, nobody + QStringList{"/bin/sh", "-c", "test -r \"$0\" && test -w \"$0\"",
                                                QFile::decodeName(location)});
            const bool denied = may.status != 0;
            // Compares both ways: the mark must be there when the shell is refused and absent when
            // it is not.
            QVERIFY2(lines[i].endsWith("; no read/write access for this user") == denied,
                     lines[i].constData());
            any_denied |= denied;
        }
        // However many ports are denied, the advice has to be a single line.
        if (lines.isEmpty())
            QCOMPARE(theirs.err, QByteArray("no serial ports found\n"));
        else if (any_denied)
            QVERIFY2(theirs.err.startsWith("hint: ") && theirs.err.count('\n') == 1, theirs.err.constData());
        else
            QVERIFY2(theirs.err.isEmpty(), theirs.err.constData());
    }

#ifdef __linux__
    // One port's USB details read from a device tree of the test's own, laid out as the
    // kernel lays out /sys: the node's number is a link into the tree, and the USB device
    // is a parent of the tty some levels up.
    void usb_details_from_the_device_tree_data()
    {
        QTest::addColumn<QString>("attributes"); // "name=value;..." of the USB device's folder
        QTest::addColumn<bool>("usb");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::newRow("adapter with a serial number")
            << "idVendor=0403;idProduct=6001;serial=A10K7QZP" << true << "A10K7QZP" << 0x0403 << 0x6001;
        QTest::newRow("adapter without one")
            << "idVendor=1a86;idProduct=7523" << true << "" << 0x1a86 << 0x7523;
        // The file exists but holds only a newline. That must count as having no serial number,
        // not as an empty one.
        QTest::newRow("empty serial number")
            << "idVendor=10c4;idProduct=ea60;serial=" << true << "" << 0x10c4 << 0xea60;
        // No attribute files are written, so the walk up the tree finds no vendor anywhere.
        QTest::newRow("not on USB") << "" << false << "" << 0 << 0;
        // The product is valid hex, but an unreadable vendor must leave both ids empty.
        QTest::newRow("vendor that is no number") << "idVendor=xyz;idProduct=6001" << false << "" << 0 << 0;
    }

    void usb_details_from_the_device_tree()
    {
        QFETCH(QString, attributes);
        QFETCH(bool, usb);
        QFETCH(QString, serial);
        QFETCH(int, vendor);
        QFETCH(int, product);
        // A new tree for each row, so attribute files of one row cannot turn up in the next.
        QTemporaryDir sys;
        QVERIFY(sys.isValid());
        const QString usb_device = sys.filePath("devices/pci0000:00/0000:00:14.0/usb1/1-2");
        const QString tty = usb_device + "/1-2:1.0/ttyUSB0/tty/ttyUSB0";
        // The dev/char folder must exist before the link is made in it. The link's target is
        // relative, and its two steps up lead from there back to the root of this tree.
        QVERIFY(QDir().mkpath(tty) && QDir().mkpath(sys.filePath("dev/char")));
        // Skipping empty parts makes an empty attribute text write no files.
        for (const QString &pair : attributes.split(';', Qt::SkipEmptyParts)) {
            QFile f(usb_device + "/" + pair.section('=', 0, 0));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The value ends with a newline, as in the kernel's own attribute files, so the reader
            // has to strip it to match the expected serial number.
            f.write(pair.section('=', 1).toUtf8() + "\n");
        }
        // The tty's own folder has a device number file too, and no vendor: the walk must
        // go on upwards past it.
        QVERIFY(QFile::link("../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
                            sys.filePath("dev/char/188:0")));

        // The numbers 188 and 0 select the link named 188:0.
        const usb_details found = usb_details_in_sysfs(sys.path().toStdString(), 188, 0);
        QCOMPARE(found.vendor_id.has_value(), usb);
        QCOMPARE(found.product_id.has_value(), usb);
        QCOMPARE(found.serial.has_value(), !serial.isEmpty());
        // The optionals are read only where the checks above have shown them to be filled.
        if (usb) {
            QCOMPARE(int(*found.vendor_id), vendor);
            QCOMPARE(int(*found.product_id), product);
        }
        if (!serial.isEmpty())
            QCOMPARE(QString::fromStdString(*found.serial), serial);
        // A number the tree does not know is no device at all.
        const usb_details none = usb_details_in_sysfs(sys.path().toStdString(), 188, 1);
        QVERIFY(!none.vendor_id && !none.product_id && !none.serial);
    }
#endif

    // The one-port lookup says of every port this machine has what Qt's whole list says.
    void usb_details_agree_with_the_port_list()
    {
        // On a machine without ports the loop does nothing, and only the two fixed paths below are
        // checked.
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            const usb_details found = usb_details_of(info.systemLocation().toStdString());
            const QByteArray where = info.systemLocation().toLocal8Bit();
            QVERIFY2(found.vendor_id.has_value() == info.hasVendorIdentifier(), where.constData());
            if (found.vendor_id)
                QCOMPARE(*found.vendor_id, info.vendorIdentifier());
            QVERIFY2(found.product_id.has_value() == info.hasProductIdentifier(), where.constData());
            if (found.product_id)
                QCOMPARE(*found.product_id, info.productIdentifier());
            // Qt reports a missing serial number as an empty string, so an empty optional is
            // turned into one before comparing.
            QCOMPARE(QString::fromStdString(found.serial.value_or(std::string())), info.serialNumber());
        }
        // A pseudo-terminal is on no bus, and a path that leads nowhere is nothing.
        const usb_details pty = usb_details_of("/dev/ptmx");
        // This device node does exist, so the lookup has a real device number to work with and
        // must still find no USB parent.
        QVERIFY(!pty.vendor_id && !pty.product_id && !pty.serial);
        const usb_details gone = usb_details_of("/dev/no-such-port");
        QVERIFY(!gone.vendor_id && !gone.product_id && !gone.serial);
    }
};

// The guiless main creates no GUI application, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGxtoolPorts)
#include "tst_gxtool_ports.moc"
