// Bus transactions: their text form, the trace file a program writes, and
// the replay of a trace onto the virtual board's bus. One line each:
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
#include <istream>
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
  ~TraceFile();

 private:
  FILE *file_ = nullptr;
};

// ---- replay onto the virtual board (board.h) ----

// Parses a trace (one transaction per line as in trace.h; comments and blank
// lines skipped). False for the first malformed line, with *err naming it by
// its 1-based number.
bool parse_trace(std::istream &in, std::vector<Transaction> *out, std::string *err);

struct ReplayResult {
  long replayed = 0;          // transactions handed to a device
  long skipped_nack = 0;      // recorded as NACKed: the device took nothing
  long skipped_unknown = 0;   // to an address with no device on the board
  bool expander_seen = false; // any transaction reached the port expander
};
// Resets the board (vboard::board().reset()) and hands every acknowledged
// transaction's messages, in order, to the device at its address on the
// board's bus, ending each with stop(). The panel view is then
// board().panel().view().
ReplayResult replay_trace(const std::vector<Transaction> &trace);
// One transaction onto the board as it is (not reset first), so that a device
// a test plugged is replayed onto too. scratch holds what reads return.
void replay_transaction(const Transaction &t, ReplayResult *res, std::vector<uint8_t> *scratch);

// The longest trace line replay_stream takes: far above the longest a board
// records (42 messages of 8192 bytes, as hex).
constexpr size_t TRACE_LINE_MAX = size_t{1} << 20;
// replay_trace on a trace as it is read, one line at a time, so that memory
// stays the same whatever the trace's length. False at the first malformed or
// overlong line, or when the input cannot be read, with *err saying which;
// what came before stays replayed.
bool replay_stream(std::istream &in, ReplayResult *res, std::string *err);

}  // namespace vboard
