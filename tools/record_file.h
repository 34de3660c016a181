// A record file: one line of JSON per thing done (gxtool flash --record: one per board),
// appended by this program and perhaps by others sharing the file.
#pragma once

#include <cstdint>
#include <string>

// Opened when the command starts, so a path that cannot take the lines stops it before
// anything is done. Each line goes whole with one append, and a regular file has it on the
// disk before append() returns (see file_append_record). A line cut short by a full disk
// keeps a line of its own, so a reader skips the one line that does not parse and reads
// every other whole.
class RecordFile
{
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // Empty on success, else why the file cannot be used: a regular file (made when
    // missing), a pipe some program reads, or a character device such as a terminal or
    // /dev/stdout, links followed.
    std::string open(const std::string &path);
    bool is_open() const { return m_handle >= 0; }
    // Appends one record, a line without its line end; empty on success, else why it was
    // not written.
    std::string append(const std::string &line);

private:
    std::string m_path;
    intptr_t m_handle = -1;
};
