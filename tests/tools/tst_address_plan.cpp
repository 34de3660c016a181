// The address plan of gxtool set-ip --plan: spreadsheet exports read into devices, and
// wrong plans reported with every error on its line.
#include "address_plan.h"
#include "hostnet.h"

#include <QtTest>

namespace {

QString address(const std::optional<uint32_t> &value)
{
    return value ? QString::fromStdString(ipv4_string(*value)) : QStringLiteral("-");
}

// Each device becomes one string with its line number first, so a single list comparison checks
// the number of devices, their order, their lines and all their fields.
QStringList devices_text(const std::vector<PlannedDevice> &devices)
{
    QStringList out;
    // The line and serial number fill %1 and %2 first. The four addresses then go in through one
    // arg() call, which takes the lowest markers left, %3 to %6, in that order.
    for (const PlannedDevice &d : devices)
        out << QStringLiteral("%1: sn %2 ip %3 netmask %4 gateway %5 dns %6")
                   .arg(d.line)
                   .arg(d.sn)
                   .arg(address(d.ip), address(d.netmask), address(d.gateway), address(d.dns));
    return out;
}

// The text comes from plan_error_line, so the tests pin the exact wording of the messages as well
// as which errors are found. Rewording a message means changing the expected lists here.
QStringList errors_text(const std::vector<PlanError> &errors)
{
    QStringList out;
    for (const PlanError &e : errors)
        out << QString::fromStdString(plan_error_line(e));
    return out;
}

const QByteArray kHeader = "sn,ip,netmask,gateway,dns\n";

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name without that ending, which then runs once per table row.
class TestAddressPlan : public QObject
{
    Q_OBJECT

private slots:
    void reads_a_spreadsheet_export_data()
    {
        // Column names and types must match the QFETCH lines of the test exactly, or fetching the
        // value fails at run time.
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("devices");

        // The comment's quote and comma must not open a field or split anything.
        QTest::newRow("byte-order mark, CRLF, comments, blank rows, empty fields")
            << QByteArray("\xEF\xBB\xBF# Hall B, \"line 3\r\n"
                          "\r\n"
                          "sn,ip,netmask,gateway,dns\r\n"
                          "1001,10.0.0.11,255.255.255.0,10.0.0.1,10.0.0.2\r\n"
                          ",,,,\r\n"
                          "  # spare: \"slot 4, left\r\n"
                          "1002,10.0.0.12\r\n"
                          " , ,\t,\r\n"
                          "4294967295,,,,10.0.0.3\r\n"
                          "0,\"\",\"\",\"\",\"\"\r\n")
            << QStringList{"4: sn 1001 ip 10.0.0.11 netmask 255.255.255.0 gateway 10.0.0.1 dns 10.0.0.2",
                           "7: sn 1002 ip 10.0.0.12 netmask - gateway - dns -",
                           "9: sn 4294967295 ip - netmask - gateway - dns 10.0.0.3",
                           "10: sn 0 ip - netmask - gateway - dns -"};
        // Column names are matched without regard to case or padding, even padding inside quotes.
        // "0021" is read as decimal 21, and blanks or tabs around a field, quoted or not, are
        // dropped. With no dns column in the header, every device shows "-" there.
        QTest::newRow("columns in another order and case, quoted and padded fields")
            << QByteArray(" Gateway ,\"IP\",\" sn \",NetMask\n"
                          "\"10.1.0.1\", 10.1.0.21 ,\"0021\",\t255.255.0.0\t\n"
                          "  \"10.1.0.1\"  ,10.1.0.22,22\n")
            << QStringList{"2: sn 21 ip 10.1.0.21 netmask 255.255.0.0 gateway 10.1.0.1 dns -",
                           "3: sn 22 ip 10.1.0.22 netmask - gateway 10.1.0.1 dns -"};
        // 0.0.0.0 as gateway or DNS server means none: whether that takes one away is
        // the device's to tell. A /31 and a /32 have no network or broadcast address.
        QTest::newRow("no gateway or DNS server, the smallest subnets")
            << kHeader + "1,10.0.0.5,255.255.255.0,0.0.0.0,0.0.0.0\n"
                         "2,10.0.0.6,255.255.255.254\n"
                         "3,10.0.0.9,255.255.255.255,10.0.0.9\n"
            << QStringList{"2: sn 1 ip 10.0.0.5 netmask 255.255.255.0 gateway 0.0.0.0 dns 0.0.0.0",
                           "3: sn 2 ip 10.0.0.6 netmask 255.255.255.254 gateway - dns -",
                           "4: sn 3 ip 10.0.0.9 netmask 255.255.255.255 gateway 10.0.0.9 dns -"};
        QTest::newRow("lone CR line ends, none at the end")
            << QByteArray("sn,ip\r5,10.0.0.5\r\r6,10.0.0.6")
            << QStringList{"2: sn 5 ip 10.0.0.5 netmask - gateway - dns -",
                           "4: sn 6 ip 10.0.0.6 netmask - gateway - dns -"};
    }
    void reads_a_spreadsheet_export()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, devices);
        const AddressPlan plan = read_address_plan(contents);
        // QCOMPARE leaves the test at the first mismatch. Comparing the errors first makes a
        // failure show why a row was refused, not merely that a device is absent from the list.
        QCOMPARE(errors_text(plan.errors), QStringList());
        QCOMPARE(devices_text(plan.devices), devices);
    }

    // Each expected list is complete and in order. A row of the plan that its list does not
    // mention is therefore also checked: it must bring no error.
    void reports_a_wrong_plan_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("errors");

        // This message has no "line N:" in front, since there is no line it could point to.
        const QString no_header = "the plan has no header line: the first line that is not a comment must "
                                  "name the columns, e.g. sn,ip,netmask,gateway,dns";
        QTest::newRow("empty file") << QByteArray() << QStringList{no_header};
        // A row of nothing but commas is passed over before the header too; it is not taken for a
        // header with four unnamed columns.
        QTest::newRow("only a byte-order mark, comments and blank rows")
            << QByteArray("\xEF\xBB\xBF# plan\n\n,,,\n") << QStringList{no_header};
        // The last row holds only a comma and a blank, so it counts as blank and brings no "serial
        // number missing".
        QTest::newRow("a header but no device")
            << QByteArray("# plan\nsn,ip\n# none yet\n, \n") << QStringList{"the plan names no device"};
        QTest::newRow("no sn column") << QByteArray("ip,netmask\n10.0.0.1,255.255.255.0\n")
                                      << QStringList{"line 1: the header names no sn column"};
        QTest::newRow("unknown column")
            << QByteArray("# plan\nsn,ip,mac\n1,10.0.0.1,\n")
            << QStringList{
                   "line 2: column \"mac\" is unknown: the columns are sn, ip, netmask, gateway and dns"};
        // Names are compared after trimming and folding case, so "IP" and " ip " clash as columns
        // 2 and 3, counted from 1. The comma at the end of the header opens a fourth column, which
        // has no name.
        QTest::newRow("repeated and unnamed columns")
            << QByteArray("sn,IP, ip ,\n1,10.0.0.1,,\n")
            << QStringList{"line 1: column \"ip\" is named twice (columns 2 and 3)",
                           "line 1: column 4 of the header has no name"};
        // Only a row longer than the header is wrong; a shorter one is accepted.
        QTest::newRow("too many fields")
            << kHeader + "1,10.0.0.1,255.255.255.0,10.0.0.1,10.0.0.2,x\n"
            << QStringList{"line 2: the row has 6 fields but the header names 5 columns"};
        // The open quote swallows the rest of the file, so serial number 3 never becomes a row of
        // its own. The error carries the line where the quoted field starts, and line ends inside
        // the field are printed as \n to keep the message on one line.
        QTest::newRow("unclosed quote")
            << kHeader + "1,10.0.0.1\n2,\"10.0.0.2,,,\n3,10.0.0.3\n"
            << QStringList{"line 3: the quoted field \"10.0.0.2,,,\\n3,10.0.0.3\\n\" is never closed"};
        // The damage stays within its row: reading goes on at the next line, whose own error is
        // still found.
        QTest::newRow("text after a closing quote")
            << kHeader + "1,\"10.0.0.1\"5,,,\n2,10.0.0.256\n"
            << QStringList{"line 2: the quoted field \"10.0.0.1\" is followed by \"5\": only a comma or the "
                           "end of the line may follow a closing quote",
                           "line 3: ip \"10.0.0.256\" is not a dotted IPv4 address"};
        // Three ways to leave the number out: an empty last field, a row that ends before the sn
        // column, and an empty pair of quotes.
        QTest::newRow("serial number missing")
            << QByteArray("ip,sn\n10.0.0.1,\n10.0.0.2\n10.0.0.3,\"\"\n")
            << QStringList{"line 2: serial number missing", "line 3: serial number missing",
                           "line 4: serial number missing"};
        // 2^64 + 1 reads as 1 to a reader that lets the number wrap.
        QTest::newRow("serial number not a whole number in range")
            << kHeader + "12a\n-1\n4294967296\n18446744073709551617\n1.2E+09\n+5\n"
            << QStringList{"line 2: serial number \"12a\" is not a whole number from 0 to 4294967295",
                           "line 3: serial number \"-1\" is not a whole number from 0 to 4294967295",
                           "line 4: serial number \"4294967296\" is not a whole number from 0 to 4294967295",
                           "line 5: serial number \"18446744073709551617\" is not a whole number from 0 to "
                           "4294967295",
                           "line 6: serial number \"1.2E+09\" is not a whole number from 0 to 4294967295",
                           "line 7: serial number \"+5\" is not a whole number from 0 to 4294967295"};
        QTest::newRow("addresses not dotted IPv4")
            << kHeader + "1,10.0.0.256,255.255.255,\" 10.0.0.1\",0x8.8.8.8\n"
            << QStringList{"line 2: ip \"10.0.0.256\" is not a dotted IPv4 address",
                           "line 2: netmask \"255.255.255\" is not a dotted IPv4 address",
                           "line 2: gateway \" 10.0.0.1\" is not a dotted IPv4 address",
                           "line 2: dns \"0x8.8.8.8\" is not a dotted IPv4 address"};
        QTest::newRow("netmask not contiguous")
            << kHeader + "1,,255.0.255.0\n2,,0.0.0.255\n3,,255.255.255.253\n"
                         "4,,255.255.255.255\n5,,0.0.0.0\n6,,255.255.254.0\n7,,128.0.0.0\n"
            << QStringList{"line 2: netmask \"255.0.255.0\" is not contiguous (ones, then zeros)",
                           "line 3: netmask \"0.0.0.255\" is not contiguous (ones, then zeros)",
                           "line 4: netmask \"255.255.255.253\" is not contiguous (ones, then zeros)"};
        // Only a row with ip, a usable netmask and gateway can say where its subnet is.
        QTest::newRow("gateway outside the subnet")
            << kHeader + "1,10.0.0.5,255.255.255.0,10.0.1.1\n"
                         "2,10.0.0.6,255.255.254.0,10.0.1.1\n"
                         "3,,255.255.255.0,192.168.1.1\n"
                         "4,10.0.0.7,,192.168.1.1\n"
                         "5,10.0.0.8,0.0.0.0,192.168.1.1\n"
                         "6,10.0.0.9,255.0.255.0,192.168.1.1\n"
                         "7,10.0.0.10,255.255.255.255,10.0.0.10\n"
            << QStringList{"line 2: gateway \"10.0.1.1\" is outside 10.0.0.0/24, the subnet of ip 10.0.0.5 "
                           "and netmask 255.255.255.0",
                           "line 7: netmask \"255.0.255.0\" is not contiguous (ones, then zeros)"};
        QTest::newRow("gateway outside the subnet, given before ip and netmask")
            << QByteArray("gateway,netmask,ip,sn\n192.168.1.1,255.255.0.0,10.0.0.5,1\n")
            << QStringList{"line 2: gateway \"192.168.1.1\" is outside 10.0.0.0/16, the subnet of ip "
                           "10.0.0.5 and netmask 255.255.0.0"};
        QTest::newRow("addresses no host can have")
            << kHeader + "1,0.0.0.0\n2,255.255.255.255\n3,127.0.0.1\n4,224.0.2.11\n5,240.0.0.1\n"
                         "6,0.1.2.3\n7,10.0.0.7,,127.0.0.1,255.255.255.255\n8,,,239.255.255.250,0.0.0.1\n"
            << QStringList{
                   "line 2: ip \"0.0.0.0\" is not a host's address (0.0.0.0/8, this network)",
                   "line 3: ip \"255.255.255.255\" is not a host's address (255.255.255.255, broadcast)",
                   "line 4: ip \"127.0.0.1\" is not a host's address (127.0.0.0/8, loopback)",
                   "line 5: ip \"224.0.2.11\" is not a host's address (224.0.0.0/4, multicast)",
                   "line 6: ip \"240.0.0.1\" is not a host's address (240.0.0.0/4, reserved)",
                   "line 7: ip \"0.1.2.3\" is not a host's address (0.0.0.0/8, this network)",
                   "line 8: gateway \"127.0.0.1\" is not a host's address (127.0.0.0/8, loopback)",
                   "line 8: dns \"255.255.255.255\" is not a host's address (255.255.255.255, broadcast)",
                   "line 9: gateway \"239.255.255.250\" is not a host's address (224.0.0.0/4, multicast)",
                   "line 9: dns \"0.0.0.1\" is not a host's address (0.0.0.0/8, this network)"};
        // The row's ip and netmask make the subnet, whichever column comes first.
        QTest::newRow("a subnet's network and broadcast addresses")
            << QByteArray("dns,gateway,netmask,ip,sn\n"
                          ",,255.255.255.252,10.0.0.4,1\n"
                          ",,255.255.255.252,10.0.0.7,2\n"
                          ",10.0.0.4,255.255.255.252,10.0.0.5,3\n"
                          "10.0.255.255,10.0.0.7,255.255.255.252,10.0.0.6,4\n")
            << QStringList{
                   "line 2: ip \"10.0.0.4\" is the network address of 10.0.0.4/30, not a host's",
                   "line 3: ip \"10.0.0.7\" is the broadcast address of 10.0.0.4/30, not a host's",
                   "line 4: gateway \"10.0.0.4\" is the network address of 10.0.0.4/30, not a host's",
                   "line 5: gateway \"10.0.0.7\" is the broadcast address of 10.0.0.4/30, not a host's"};
        QTest::newRow("serial number planned twice")
            << kHeader + "7,10.0.0.1\n8,10.0.0.2\n0007,10.0.0.3\n7\n"
            << QStringList{"line 4: serial number \"0007\" is already planned on line 2",
                           "line 5: serial number \"7\" is already planned on line 2"};
        QTest::newRow("ip planned twice")
            << kHeader + "1,10.0.0.1\n2,10.0.0.2\n3,010.0.0.1\n4,10.0.0.1\n"
            << QStringList{"line 4: ip \"010.0.0.1\" is already planned on line 2",
                           "line 5: ip \"10.0.0.1\" is already planned on line 2"};
        QTest::newRow("a quoted comma and a doubled quote stay in their field")
            << kHeader + "1,\"10.0.0.1,5\"\n2,\"10.0.0.\"\"2\"\"\"\n"
            << QStringList{"line 2: ip \"10.0.0.1,5\" is not a dotted IPv4 address",
                           "line 3: ip \"10.0.0.\\\"2\\\"\" is not a dotted IPv4 address"};
        // A row is on the line where it starts, and the lines inside its quotes still count;
        // a # there is text, not a comment.
        QTest::newRow("quoted fields spanning lines")
            << kHeader + "1,\"10.0.0.1\r\n\",,,\r\n2,10.0.0.256\n3,\"\n# inside\n\",\n4,10.0.0.257\n"
            << QStringList{"line 2: ip \"10.0.0.1\\r\\n\" is not a dotted IPv4 address",
                           "line 4: ip \"10.0.0.256\" is not a dotted IPv4 address",
                           "line 5: ip \"\\n# inside\\n\" is not a dotted IPv4 address",
                           "line 8: ip \"10.0.0.257\" is not a dotted IPv4 address"};
    }
    void reports_a_wrong_plan()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, errors);
        // Only the errors are compared here. Which devices survive in a plan with errors is
        // checked in reports_every_error_in_line_order.
        QCOMPARE(errors_text(read_address_plan(contents).errors), errors);
    }

    // A wrong file can hold millions of errors: the first ones are kept, in line order, and
    // the rest only counted.
    void keeps_the_first_errors_of_many()
    {
        // Two lines come before the rows, so row i is on line i + 3.
        QByteArray contents = "# not a plan\nsn,ip\n";
        const int rows = 50000;
        for (int i = 0; i < rows; ++i)
            contents += "x" + QByteArray::number(i) + "," + QByteArray::number(i) + "\n";
        const AddressPlan plan = read_address_plan(contents);
        // The count covers the errors that were not kept as well: two for each of the 50000 rows,
        // 100000 in all.
        QCOMPARE(plan.error_count, size_t(2 * rows)); // no serial number, no dotted ip
        QCOMPARE(plan.errors.size(), kPlanErrorsKept);
        QCOMPARE(plan_error_line(plan.errors.front()),
                 std::string("line 3: serial number \"x0\" is not a whole number from 0 to 4294967295"));
        QCOMPARE(plan_error_line(plan.errors.back()),
                 std::string("line 52: ip \"49\" is not a dotted IPv4 address"));
        // Rows whose errors were only counted must not slip through as devices.
        QVERIFY(plan.devices.empty());

        // Errors of the file as a whole still come first.
        QByteArray no_rows = "sn";
        // The <= makes one unknown column more than can be kept, x0 to x100, so the list is full
        // before the end of the file is reached.
        for (size_t i = 0; i <= kPlanErrorsKept; ++i)
            no_rows += ",x" + QByteArray::number(qulonglong(i));
        const AddressPlan header_only = read_address_plan(no_rows + "\n");
        // One error for each of the kPlanErrorsKept + 1 unknown columns, and one for the plan
        // without a device.
        QCOMPARE(header_only.error_count, kPlanErrorsKept + 2);
        QCOMPARE(header_only.errors.size(), kPlanErrorsKept);
        // That no device follows is known only once the whole file has been read, yet this error
        // must still get a place in the full list, and the first one.
        QCOMPARE(plan_error_line(header_only.errors.front()), std::string("the plan names no device"));
        // The error of the whole file takes one of the 100 places, which leaves 99 for the
        // columns: x0 to x98.
        QCOMPARE(plan_error_line(header_only.errors.back()),
                 std::string("line 1: column \"x98\" is unknown: the columns are sn, ip, netmask, gateway "
                             "and dns"));
    }

    void reports_every_error_in_line_order()
    {
        const AddressPlan plan = read_address_plan("# Plant 3\n"
                                                   "sn,ip,netmask,gateway,dns,room\n"
                                                   "1001,10.0.0.11,255.255.255.0,10.0.0.1\n"
                                                   "1002,10.0.0.11,255.255.0.255,10.0.0.1\n"
                                                   "\n"
                                                   "1001,10.0.0.13,255.255.255.0,10.0.9.1,8.8.8.8.8\n"
                                                   "x1004,\"10.0.0.14\n");
        QCOMPARE(errors_text(plan.errors),
                 (QStringList{
                     "line 2: column \"room\" is unknown: the columns are sn, ip, netmask, gateway and dns",
                     "line 4: ip \"10.0.0.11\" is already planned on line 3",
                     "line 4: netmask \"255.255.0.255\" is not contiguous (ones, then zeros)",
                     "line 6: serial number \"1001\" is already planned on line 3",
                     "line 6: gateway \"10.0.9.1\" is outside 10.0.0.0/24, the subnet of ip 10.0.0.13 "
                     "and netmask 255.255.255.0",
                     "line 6: dns \"8.8.8.8.8\" is not a dotted IPv4 address",
                     "line 7: the quoted field \"10.0.0.14\\n\" is never closed"}));
        // Only the rows without fault are devices.
        QCOMPARE(devices_text(plan.devices),
                 QStringList{"3: sn 1001 ip 10.0.0.11 netmask 255.255.255.0 gateway 10.0.0.1 dns -"});
    }
};

// The guiless main sets up a QCoreApplication, so the test runs without a display. The .moc file
// has to be included after the class because Q_OBJECT is used in a .cpp file, not in a header.
QTEST_GUILESS_MAIN(TestAddressPlan)
#include "tst_address_plan.moc"
