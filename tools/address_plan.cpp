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
std::string gateway_outside(const std::string &value, uint32_t ip, uint32_t netmask)
{
    return "gateway " + shown(value) + " is outside " + ipv4_string(ip & netmask) + "/" +
           std::to_string(prefix_length(netmask)) + ", the subnet of ip " + ipv4_string(ip) +
           " and netmask " + ipv4_string(netmask);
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
    CsvReader(const char *begin, const char *end, std::vector<PlanError> &errors)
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
                m_errors.push_back({record.line, says::unclosed_quote(field)});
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
            m_errors.push_back({record.line, says::text_after_quote(field, std::string(after, m_at))});
            record.broken = true;
        }
        return field;
    }

    const char *m_at;
    const char *m_end;
    int m_line = 1;
    std::vector<PlanError> &m_errors;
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

Header read_header(const Record &record, std::vector<PlanError> &errors)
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
            errors.push_back({record.line, says::unnamed_column(i + 1)});
        else if (known == kColumnNames.end())
            errors.push_back({record.line, says::unknown_column(name)});
        else if (header.position[column] != 0)
            errors.push_back({record.line, says::repeated_column(name, header.position[column], i + 1)});
        else
            header.position[column] = i + 1;
    }
    if (header.position[Sn] == 0)
        errors.push_back({record.line, says::no_sn_column()});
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
    RowChecker(const Header &header, AddressPlan &plan) : m_header(header), m_plan(plan) {}

    void check(const Record &row)
    {
        if (row.fields.size() > m_header.fields) {
            // A comma too many shifts every field after it: none of them means anything.
            report(row, says::too_many_fields(row.fields.size(), m_header.fields));
            return;
        }
        const size_t errors_before = m_plan.errors.size();
        PlannedDevice device;
        device.line = row.line;
        if (m_header.position[Sn] != 0) {
            const std::string &text = field(row, Sn);
            const std::optional<uint32_t> sn = serial_number(text);
            if (text.empty()) {
                report(row, says::sn_missing());
            } else if (!sn) {
                report(row, says::sn_not_number(text));
            } else {
                device.sn = *sn;
                const auto [earlier, first] = m_sn_lines.emplace(*sn, row.line);
                if (!first)
                    report(row, says::sn_twice(text, earlier->second));
            }
        }
        // The fixed order puts ip and netmask before the gateway that is checked against them.
        std::optional<uint32_t> *values[] = {&device.ip, &device.netmask, &device.gateway, &device.dns};
        for (const Column column : {Ip, Netmask, Gateway, Dns}) {
            const std::string &text = field(row, column);
            if (text.empty())
                continue;
            const std::optional<uint32_t> value = dotted_ipv4(text);
            if (!value) {
                report(row, says::not_dotted(column, text));
                continue;
            }
            if (column == Netmask && !contiguous(*value)) {
                report(row, says::not_contiguous(text));
                continue;
            }
            if (column == Gateway && device.ip && device.netmask &&
                (*value & *device.netmask) != (*device.ip & *device.netmask))
                report(row, says::gateway_outside(text, *device.ip, *device.netmask));
            if (column == Ip) {
                const auto [earlier, first] = m_ip_lines.emplace(*value, row.line);
                if (!first)
                    report(row, says::ip_twice(text, earlier->second));
            }
            *values[column - Ip] = value;
        }
        if (m_header.position[Sn] != 0 && m_plan.errors.size() == errors_before)
            m_plan.devices.push_back(device);
    }

private:
    const std::string &field(const Record &row, Column column) const
    {
        static const std::string empty;
        const size_t position = m_header.position[column];
        return position == 0 || position > row.fields.size() ? empty : row.fields[position - 1];
    }
    void report(const Record &row, std::string text) { m_plan.errors.push_back({row.line, std::move(text)}); }

    const Header &m_header;
    AddressPlan &m_plan;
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
    CsvReader reader(begin, end, plan.errors);
    const std::optional<Record> first = reader.next();
    if (!first) {
        plan.errors.push_back({0, says::no_header()});
        return plan;
    }
    // A header whose quotes are wrong names no column for certain; its error is reported.
    if (first->broken)
        return plan;
    const Header header = read_header(*first, plan.errors);
    RowChecker checker(header, plan);
    bool any_row = false;
    while (const std::optional<Record> row = reader.next()) {
        any_row = true;
        if (!row->broken)
            checker.check(*row);
    }
    if (!any_row)
        plan.errors.push_back({0, says::no_device()});
    std::stable_sort(plan.errors.begin(), plan.errors.end(),
                     [](const PlanError &a, const PlanError &b) { return a.line < b.line; });
    return plan;
}

std::string plan_error_line(const PlanError &error)
{
    if (error.line == 0)
        return error.text;
    return "line " + std::to_string(error.line) + ": " + error.text;
}
