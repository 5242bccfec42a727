// Bus transactions: their text form and the trace file a program writes
// (the replay of a trace is in trace_replay.h). One line each:
//
//   <addr> <msg> [<msg> ...] <result>
//
// addr is two hex digits (7-bit address); each msg is "w:" or "r:" followed by
// the bytes written or read as hex pairs ("w:" alone for an empty write);
// result is "ok" or "nack". Blank lines and lines starting with '#' are
// ignored. Examples:
//
//   3c w:00ae ok          command 0xAE to the panel
//   3c w:40ff ok          one data byte
//   20 r:a6 ok            expander port read
//   20 w:10 r:ab ok       write register pointer, repeated start, read
//   50 w:01 nack          no device at 0x50
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vboard {

struct Message {
    bool read = false;
    std::vector<uint8_t> data;
};

struct Transaction {
    uint8_t addr = 0;
    std::vector<Message> msgs;
    bool ok = true;
};

std::string format_transaction(const Transaction &t);
// Parses one line; false for a malformed line (out untouched). Comments and
// blank lines parse to false with *is_comment set.
bool parse_transaction(const std::string &line, Transaction *out, bool *is_comment = nullptr);

// A file that gets each transaction's line as it happens, flushed, so a
// program killed mid-run leaves every line before the kill.
class TraceFile {
public:
    // Creates or truncates the file; an empty path closes. False with errno
    // when the file cannot be opened.
    bool open(const std::string &path);
    void write(const Transaction &t);
    // 0, or the errno of the first write, flush or close that failed since
    // the file was opened. Closed afterwards; 0 when none was open.
    int close();
    ~TraceFile();

private:
    FILE *file_ = nullptr;
    int error_ = 0;
};

}  // namespace vboard
