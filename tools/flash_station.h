// gxtool flash on many boards at once: a list of ports given on the command line, or a
// station that flashes each serial device matching a pattern as it is plugged in. Every
// board has its own upgrade engine (and so its own worker thread and time limits); one
// that fails leaves the others alone.
#pragma once

#include "flash_board.h"
#include "record_file.h"

#include <string>
#include <vector>

// At most this many boards run at once (each holds a thread and a port); more devices
// wait for a place.
constexpr int FLASH_MAX_BOARDS = 64;

// Upgrades every port in `ports` at once, reports each and a summary, appends each board
// to `record` when it is open. The exit status: 0 when every board passed, 1 when any
// failed, 128+N when signal N cut a board's run short.
int flash_ports(const std::vector<std::string> &ports, const FlashImage &image, const FlashSettings &settings,
                RecordFile &record);

// A glob for device paths: wildcards in the file name only (/dev/ttyUSB*,
// /dev/serial/by-id/usb-Maker_*).
struct DevicePattern {
    std::string folder;
    std::string name;
};
// Splits `pattern`; empty message on success, else what is wrong with it.
std::string parse_device_pattern(const std::string &pattern, DevicePattern *out);
// The device paths that match now, sorted.
std::vector<std::string> matching_devices(const DevicePattern &pattern);

// Station mode: flashes each device once when it appears, again only after it was
// unplugged and plugged back, until a stop signal; then lets running boards finish for
// up to `grace_s` seconds. 0 when no board failed, else 1.
int flash_station(const std::string &pattern_text, const DevicePattern &pattern, int grace_s,
                  const FlashImage &image, const FlashSettings &settings, RecordFile &record);
