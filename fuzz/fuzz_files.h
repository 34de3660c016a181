// A scratch file per fuzz process, for the parsers that take a path rather than bytes. It
// lives in the system's temporary folder under the process id, so parallel fuzz jobs
// never share one, and it is removed when the process ends normally.
#pragma once

// The platform seam by its path: not every target's libraries put it on the include path
// (the serial worker links it privately), though all of them link it.
#include "../common/platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

inline std::vector<std::string> &fuzz_scratch_files()
{
    static std::vector<std::string> files;
    return files;
}

inline std::string fuzz_scratch_path(const char *name)
{
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec)
        dir = ".";
    const std::string path = (dir / ("mirelo-fuzz-" + std::to_string(process_id()) + "-" + name)).string();
    if (fuzz_scratch_files().empty())
        std::atexit([] {
            for (const std::string &p : fuzz_scratch_files())
                std::remove(p.c_str());
        });
    fuzz_scratch_files().push_back(path);
    return path;
}

// Replaces the file's content; false when it could not be written whole.
inline bool fuzz_write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, size, 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}
