#include "device_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The code point of a valid UTF-8 sequence at text[at] and its length in bytes, or length 0
// when the bytes there are not one: a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate, or a value past U+10FFFF.
struct decoded {
    char32_t code = 0;
    size_t length = 0;
};

decoded decode(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    size_t length;
    char32_t code;
    char32_t least;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size())
        return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    return {code, length};
}

// What a terminal acts on instead of showing, or shows somewhere else than where it stands.
bool hazardous(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F)         // C0, DEL, C1
           || c == 0x2028 || c == 0x2029                // line and paragraph separators
           || c == 0x061C || c == 0x200E || c == 0x200F // direction marks
           || (c >= 0x202A && c <= 0x202E)              // embeddings and overrides
           || (c >= 0x2066 && c <= 0x2069);             // isolates
}

std::string escaped(const char *form, unsigned value)
{
    char text[12];
    snprintf(text, sizeof text, form, value);
    return text;
}

} // namespace

std::string shown_device_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const decoded d = decode(text, at);
        if (d.length == 0) {
            out += escaped("\\x%02x", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (!hazardous(d.code))
            out.append(text.substr(at, d.length));
        else if (d.code < 0x80)
            out += escaped("\\x%02x", unsigned(d.code));
        else
            out += escaped("\\u%04x", unsigned(d.code));
        at += d.length;
    }
    return out;
}

std::string terminal_safe_json(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (size_t at = 0; at < json.size();) {
        const decoded d = decode(json, at);
        if (d.length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        // Below DEL only the writer's own line ends and indentation can stand outside a
        // string, and inside one it has escaped them already.
        if (d.code >= 0x7F && hazardous(d.code))
            out += escaped("\\u%04x", unsigned(d.code));
        else
            out.append(json.substr(at, d.length));
        at += d.length;
    }
    return out;
}
