// A recorded trace (format in trace.h) read and replayed onto the virtual
// board: each transaction handed to the device the board's bus has at its
// address, as hatmon-replay does.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "trace.h"

namespace vboard {

// Parses a trace (one transaction per line as in trace.h; comments and blank
// lines skipped). False for the first malformed line, with *err naming it by
// its 1-based number.
bool parse_trace(std::istream &in, std::vector<Transaction> *out, std::string *err);

struct ReplayResult {
    long replayed = 0;           // transactions handed to a device
    long skipped_nack = 0;       // recorded as NACKed: the device took nothing
    long skipped_unknown = 0;    // to an address with no device on the board
    bool expander_seen = false;  // any transaction reached the port expander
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
