// Text that a device chose - a USB serial number, a port's description or maker, a name it
// reports - on its way to a terminal. A device is a peer like any other: what it sends may
// carry escape sequences that would clear the screen, retitle the window or move the cursor,
// or direction overrides that show a name as something else. Every such text gxtool prints
// goes through here.
//
// What is replaced: the control characters (C0, DEL and C1), the line and paragraph
// separators, the code points that reorder text (the bidirectional embeddings, overrides,
// isolates and marks) and every byte that is not part of valid UTF-8. Everything else stays
// as it is, printable text in any script included.
#pragma once

#include <string>
#include <string_view>

// For a line of plain output: a replaced byte becomes \xHH (C0, DEL, and each byte that is
// not UTF-8), a replaced code point \uHHHH, hexadecimal in lower case. That is the form a
// shell reads back inside $'...', so a name shown so can still be typed:
// gxtool local read $'GX\x1b[2J'. A backslash the device sent stays a backslash.
std::string shown_device_text(std::string_view text);

// For JSON text, where a string must keep the device's exact value for a script: every
// replaced code point outside the ASCII controls (which a JSON writer escapes already) is
// written as the JSON escape \uHHHH, which decodes to the same text; a byte that is not
// UTF-8 cannot be kept and becomes \ufffd, as a JSON reader would make of it. `json` must be
// valid JSON apart from such bytes.
std::string terminal_safe_json(std::string_view json);
