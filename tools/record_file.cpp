#include "record_file.h"

#include "interactive.h"
#include "platform.h"

#include <cstring>

RecordFile::~RecordFile() { file_append_close(m_handle); }

std::string RecordFile::open(const std::string &path)
{
    // A reader that goes away (`--record /dev/stdout | head`) fails the next append,
    // which the caller reports, instead of ending the program mid-way.
    ignore_broken_pipe();
    int error = 0;
    m_path = path;
    m_handle = file_append_open(path.c_str(), 0644, &error);
    if (m_handle >= 0)
        return {};
    const std::string why = error == FILE_APPEND_UNFIT       ? "it is not a file, a pipe or a terminal"
                            : error == FILE_APPEND_NO_READER ? "no program reads that named pipe"
                                                             : std::strerror(error);
    return "cannot open the record file " + path + ": " + why;
}

std::string RecordFile::append(const std::string &line)
{
    if (const int error = file_append_record(m_handle, line.data(), line.size()))
        return "cannot write the record file " + m_path + ": " + std::strerror(error);
    return {};
}
