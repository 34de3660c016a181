#include "address_plan.h"

#include "device_report.h"
#include "hostnet.h"

#include <algorithm>
#include <array>
#include <map>

namespace {

enum Column : size_t { Sn, Ip, Netmask, Gateway, Dns, ColumnCount };
constexpr std::array<const char *, ColumnCount> kColumnNames = {"sn", "ip", "netmask", "gateway", "dns"};

// A value as an error shows it: in double quotes, with quotes, backslashes and control
// characters escaped so that a line break inside a quoted field stays visible, and cut
// short when long (an unclosed quote takes the rest of the file with it).
std::string shown(const std::string &value)
{
    constexpr size_t kLongest = 40;
    size_t size = value.size();
    const bool cut = size > kLongest;
    if (cut) {
        size = kLongest;
        while (size > 0 && (static_cast<unsigned char>(value[size]) & 0xC0) == 0x80)
            --size; // not inside a UTF-8 character
    }
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        const char c = value[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                static const char hex[] = "0123456789abcdef";
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + (cut ? "\"..." : "\"");
}

int prefix_length(uint32_t mask)
{
    int ones = 0;
    for (; mask; mask <<= 1)
        ++ones;
    return ones;
}

// What every error of a plan means, in one place.
namespace says {

std::string no_header()
{
    return "the plan has no header line: the first line that is not a comment must name the columns, "
           "e.g. sn,ip,netmask,gateway,dns";
}
std::string no_device() { return "the plan names no device"; }
std::string unclosed_quote(const std::string &field)
{
    return "the quoted field " + shown(field) + " is never closed";
}
std::string text_after_quote(const std::string &field, const std::string &after)
{
    return "the quoted field " + shown(field) + " is followed by " + shown(after) +
           ": only a comma or the end of the line may follow a closing quote";
}
std::string unnamed_column(size_t position)
{
    return "column " + std::to_string(position) + " of the header has no name";
}
std::string unknown_column(const std::string &name)
{
    return "column " + shown(name) + " is unknown: the columns are sn, ip, netmask, gateway and dns";
}
std::string repeated_column(const std::string &name, size_t first, size_t again)
{
    return "column " + shown(name) + " is named twice (columns " + std::to_string(first) + " and " +
           std::to_string(again) + ")";
}
std::string no_sn_column() { return "the header names no sn column"; }
std::string too_many_fields(size_t fields, size_t columns)
{
    return "the row has " + std::to_string(fields) + " fields but the header names " +
           std::to_string(columns) + " columns";
}
std::string sn_missing() { return "serial number missing"; }
std::string sn_not_number(const std::string &value)
{
    return "serial number " + shown(value) + " is not a whole number from 0 to 4294967295";
}
std::string not_dotted(Column column, const std::string &value)
{
    return std::string(kColumnNames[column]) + " " + shown(value) + " is not a dotted IPv4 address";
}
std::string not_contiguous(const std::string &value)
{
    return "netmask " + shown(value) + " is not contiguous (ones, then zeros)";
}
std::string wrong_setting(Column column, const std::string &value, const std::string &why)
{
    return std::string(kColumnNames[column]) + " " + shown(value) + " " + why;
}
std::string sn_twice(const std::string &value, int earlier)
{
    return "serial number " + shown(value) + " is already planned on line " + std::to_string(earlier);
}
std::string ip_twice(const std::string &value, int earlier)
{
    return "ip " + shown(value) + " is already planned on line " + std::to_string(earlier);
}

} // namespace says

// The errors of a plan: the first kPlanErrorsKept in line order, and a count of all.
class ErrorList
{
public:
    explicit ErrorList(AddressPlan &plan) : m_plan(plan) {}

    void add(int line, std::string text)
    {
        ++m_plan.error_count;
        std::vector<PlanError> &kept = m_plan.errors;
        // Rows report in line order; only an error of the file as a whole (line 0) comes
        // late and still goes first.
        const auto after = std::upper_bound(kept.begin(), kept.end(), line,
                                            [](int l, const PlanError &e) { return l < e.line; });
        const size_t at = size_t(after - kept.begin());
        if (at == kPlanErrorsKept)
            return;
        if (kept.size() == kPlanErrorsKept)
            kept.pop_back();
        kept.insert(kept.begin() + std::ptrdiff_t(at), {line, std::move(text)});
    }
    size_t count() const { return m_plan.error_count; }

private:
    AddressPlan &m_plan;
};

struct Record {
    int line = 0; // where it starts
    std::vector<std::string> fields;
    bool broken = false; // its quotes are wrong, so its fields cannot be trusted; already reported
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts the file into records and their fields, skipping comments and blank rows.
class CsvReader
{
public:
    CsvReader(const char *begin, const char *end, ErrorList &errors)
        : m_at(begin), m_end(end), m_errors(errors)
    {}

    // The next row with something in it; nothing at the end of the file.
    std::optional<Record> next()
    {
        while (!at_end()) {
            skip_blanks();
            if (!at_end() && *m_at == '#') {
                skip_line();
                continue;
            }
            Record record;
            record.line = m_line;
            for (;;) {
                record.fields.push_back(read_field(record));
                if (at_end() || *m_at != ',')
                    break;
                ++m_at;
            }
            take_line_end(nullptr);
            const bool blank = std::all_of(record.fields.begin(), record.fields.end(),
                                           [](const std::string &f) { return f.empty(); });
            if (record.broken || !blank)
                return record;
        }
        return std::nullopt;
    }

private:
    bool at_end() const { return m_at == m_end; }
    bool at_line_end() const { return !at_end() && (*m_at == '\n' || *m_at == '\r'); }
    bool at_field_end() const { return at_end() || *m_at == ',' || at_line_end(); }

    void skip_blanks()
    {
        while (!at_end() && is_blank(*m_at))
            ++m_at;
    }

    // CRLF is one line end, and so is a lone CR. Inside a quoted field the line end is
    // part of the value (`into`).
    void take_line_end(std::string *into)
    {
        if (!at_line_end())
            return;
        const char *start = m_at;
        if (*m_at++ == '\r' && !at_end() && *m_at == '\n')
            ++m_at;
        if (into)
            into->append(start, m_at);
        ++m_line;
    }

    void skip_line()
    {
        while (!at_end() && !at_line_end())
            ++m_at;
        take_line_end(nullptr);
    }

    std::string read_field(Record &record)
    {
        skip_blanks();
        const char *start = m_at;
        if (at_end() || *m_at != '"') {
            while (!at_field_end())
                ++m_at;
            const char *stop = m_at;
            while (stop > start && is_blank(stop[-1]))
                --stop;
            return std::string(start, stop);
        }
        std::string field;
        ++m_at;
        for (;;) {
            if (at_end()) {
                m_errors.add(record.line, says::unclosed_quote(field));
                record.broken = true;
                return field;
            }
            if (at_line_end()) {
                take_line_end(&field);
            } else if (*m_at != '"') {
                field += *m_at++;
            } else if (m_at + 1 != m_end && m_at[1] == '"') {
                field += '"';
                m_at += 2;
            } else {
                ++m_at;
                break;
            }
        }
        skip_blanks();
        if (!at_field_end()) {
            const char *after = m_at;
            while (!at_field_end())
                ++m_at;
            m_errors.add(record.line, says::text_after_quote(field, std::string(after, m_at)));
            record.broken = true;
        }
        return field;
    }

    const char *m_at;
    const char *m_end;
    int m_line = 1;
    ErrorList &m_errors;
};

std::string trimmed(const std::string &text)
{
    size_t start = 0, stop = text.size();
    while (start < stop && is_blank(text[start]))
        ++start;
    while (stop > start && is_blank(text[stop - 1]))
        --stop;
    return text.substr(start, stop - start);
}

struct Header {
    std::array<size_t, ColumnCount> position{}; // 1-based field of each column; 0 when absent
    size_t fields = 0;
};

Header read_header(const Record &record, ErrorList &errors)
{
    Header header;
    header.fields = record.fields.size();
    for (size_t i = 0; i < record.fields.size(); ++i) {
        // Quoted or not: a spreadsheet cell's stray spaces are invisible to whoever typed it.
        const std::string name = trimmed(record.fields[i]);
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        const auto known = std::find(kColumnNames.begin(), kColumnNames.end(), lower);
        const size_t column = size_t(known - kColumnNames.begin());
        if (name.empty())
            errors.add(record.line, says::unnamed_column(i + 1));
        else if (known == kColumnNames.end())
            errors.add(record.line, says::unknown_column(name));
        else if (header.position[column] != 0)
            errors.add(record.line, says::repeated_column(name, header.position[column], i + 1));
        else
            header.position[column] = i + 1;
    }
    if (header.position[Sn] == 0)
        errors.add(record.line, says::no_sn_column());
    return header;
}

std::optional<uint32_t> serial_number(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return uint32_t(value);
}

bool contiguous(uint32_t mask)
{
    const uint32_t hosts = ~mask;
    return (hosts & (hosts + 1)) == 0;
}

// Checks the rows one by one, remembering where each serial number and ip was planned.
class RowChecker
{
public:
    RowChecker(const Header &header, AddressPlan &plan, ErrorList &errors)
        : m_header(header), m_plan(plan), m_errors(errors)
    {}

    void check(const Record &row)
    {
        if (row.fields.size() > m_header.fields) {
            // A comma too many shifts every field after it: none of them means anything.
            m_errors.add(row.line, says::too_many_fields(row.fields.size(), m_header.fields));
            return;
        }
        // Each error with its column: those the settings show once all are read still come
        // out in the order of the columns.
        std::vector<std::pair<Column, std::string>> errors;
        PlannedDevice device;
        device.line = row.line;
        if (m_header.position[Sn] != 0) {
            const std::string &text = field(row, Sn);
            const std::optional<uint32_t> sn = serial_number(text);
            if (text.empty()) {
                errors.emplace_back(Sn, says::sn_missing());
            } else if (!sn) {
                errors.emplace_back(Sn, says::sn_not_number(text));
            } else {
                device.sn = *sn;
                const auto [earlier, first] = m_sn_lines.emplace(*sn, row.line);
                if (!first)
                    errors.emplace_back(Sn, says::sn_twice(text, earlier->second));
            }
        }
        std::optional<uint32_t> *values[] = {&device.ip, &device.netmask, &device.gateway, &device.dns};
        for (const Column column : {Ip, Netmask, Gateway, Dns}) {
            const std::string &text = field(row, column);
            if (text.empty())
                continue;
            const std::optional<uint32_t> value = dotted_ipv4(text);
            if (!value) {
                errors.emplace_back(column, says::not_dotted(column, text));
                continue;
            }
            if (column == Netmask && !contiguous(*value)) {
                errors.emplace_back(column, says::not_contiguous(text));
                continue;
            }
            if (column == Ip) {
                const auto [earlier, first] = m_ip_lines.emplace(*value, row.line);
                if (!first)
                    errors.emplace_back(column, says::ip_twice(text, earlier->second));
            }
            *values[column - Ip] = value;
        }
        // What the row shows wrong on its own; the device's own values fill the rest later,
        // and the whole is checked again before anything is written.
        for (const SettingsFault &fault :
             settings_faults({device.ip, device.netmask, device.gateway, device.dns})) {
            const Column column = Column(size_t(Ip) + size_t(fault.field));
            errors.emplace_back(column, says::wrong_setting(column, field(row, column), fault.why));
        }
        std::stable_sort(errors.begin(), errors.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[column, text] : errors)
            m_errors.add(row.line, std::move(text));
        if (m_header.position[Sn] != 0 && errors.empty())
            m_plan.devices.push_back(device);
    }

private:
    const std::string &field(const Record &row, Column column) const
    {
        static const std::string empty;
        const size_t position = m_header.position[column];
        return position == 0 || position > row.fields.size() ? empty : row.fields[position - 1];
    }

    const Header &m_header;
    AddressPlan &m_plan;
    ErrorList &m_errors;
    std::map<uint32_t, int> m_sn_lines, m_ip_lines;
};

} // namespace

AddressPlan read_address_plan(const QByteArray &contents)
{
    AddressPlan plan;
    const char *begin = contents.constData();
    const char *end = begin + contents.size();
    if (contents.startsWith("\xEF\xBB\xBF"))
        begin += 3;
    ErrorList errors(plan);
    CsvReader reader(begin, end, errors);
    const std::optional<Record> first = reader.next();
    if (!first) {
        errors.add(0, says::no_header());
        return plan;
    }
    // A header whose quotes are wrong names no column for certain; its error is reported.
    if (first->broken)
        return plan;
    const Header header = read_header(*first, errors);
    RowChecker checker(header, plan, errors);
    bool any_row = false;
    while (const std::optional<Record> row = reader.next()) {
        any_row = true;
        if (!row->broken)
            checker.check(*row);
    }
    if (!any_row)
        errors.add(0, says::no_device());
    return plan;
}

std::string plan_error_line(const PlanError &error)
{
    if (error.line == 0)
        return error.text;
    return "line " + std::to_string(error.line) + ": " + error.text;
}

namespace {

// Why no host can have `address`, or nothing when one can.
const char *no_host_range(uint32_t address)
{
    if (address >> 24 == 0)
        return "0.0.0.0/8, this network";
    if (address >> 24 == 127)
        return "127.0.0.0/8, loopback";
    if (address == 0xFFFFFFFF)
        return "255.255.255.255, broadcast";
    if (address >> 28 == 0xE)
        return "224.0.0.0/4, multicast";
    if (address >> 28 == 0xF)
        return "240.0.0.0/4, reserved";
    return nullptr;
}

} // namespace

const char *settings_field_name(SettingsFault::Field field)
{
    return kColumnNames[size_t(Ip) + size_t(field)];
}

std::vector<SettingsFault> settings_faults(const Ipv4Settings &settings, const Ipv4Settings &had)
{
    std::vector<SettingsFault> faults;
    // The subnet is known once the ip is a host's and the netmask is given; a /31 or /32
    // has no network or broadcast address of its own.
    std::optional<uint32_t> mask;
    uint32_t ip = 0;
    std::string subnet;
    const auto edge = [&](uint32_t address) -> std::string {
        if (!mask || prefix_length(*mask) > 30 || (address & *mask) != (ip & *mask))
            return {};
        if (address == (ip & *mask))
            return "is the network address of " + subnet + ", not a host's";
        if (address == (ip | ~*mask))
            return "is the broadcast address of " + subnet + ", not a host's";
        return {};
    };
    // Whether `value` is a host's address; what it is instead is a fault. A gateway or DNS
    // server of 0.0.0.0 is none.
    const auto host = [&](SettingsFault::Field field, const std::optional<uint32_t> &value,
                          const std::optional<uint32_t> &before, const char *what) {
        if (!value)
            return false;
        if (*value == 0 && field != SettingsFault::Ip) {
            if (before && *before != 0)
                faults.push_back(
                    {field, 0,
                     std::string("would take away the device's ") + what + " " + ipv4_string(*before)});
            return false;
        }
        if (const char *range = no_host_range(*value)) {
            faults.push_back({field, *value, std::string("is not a host's address (") + range + ")"});
            return false;
        }
        std::string why = edge(*value);
        if (!why.empty()) {
            faults.push_back({field, *value, std::move(why)});
            return false;
        }
        return true;
    };
    if (settings.ip && !no_host_range(*settings.ip) && settings.netmask) {
        mask = settings.netmask;
        ip = *settings.ip;
        subnet = ipv4_string(ip & *mask) + "/" + std::to_string(prefix_length(*mask));
    }
    host(SettingsFault::Ip, settings.ip, std::nullopt, "address");
    if (host(SettingsFault::Gateway, settings.gateway, had.gateway, "gateway") && mask &&
        (*settings.gateway & *mask) != (ip & *mask))
        faults.push_back({SettingsFault::Gateway, *settings.gateway,
                          "is outside " + subnet + ", the subnet of ip " + ipv4_string(ip) + " and netmask " +
                              ipv4_string(*mask)});
    host(SettingsFault::Dns, settings.dns, had.dns, "DNS server");
    return faults;
}
