// Text form of bus transactions (format in trace.h).
#include "trace.h"

#include <sstream>

#include "board.h"

namespace vboard {

namespace {

const char HEX[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex_bytes(const std::string &s, size_t from, std::vector<uint8_t> *out) {
  if ((s.size() - from) % 2 != 0) return false;
  for (size_t i = from; i < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

std::string format_transaction(const Transaction &t) {
  std::string s;
  s += HEX[t.addr >> 4 & 0xF];
  s += HEX[t.addr & 0xF];
  for (const Message &m : t.msgs) {
    s += m.read ? " r:" : " w:";
    for (uint8_t b : m.data) {
      s += HEX[b >> 4];
      s += HEX[b & 0xF];
    }
  }
  s += t.ok ? " ok" : " nack";
  return s;
}

bool parse_transaction(const std::string &line, Transaction *out, bool *is_comment) {
  if (is_comment) *is_comment = false;
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0][0] == '#') {
    if (is_comment) *is_comment = true;
    return false;
  }
  // address, at least one message, result
  if (words.size() < 3) return false;
  Transaction t;
  const std::string &a = words[0];
  if (a.size() != 2 || hex_digit(a[0]) < 0 || hex_digit(a[1]) < 0) return false;
  int addr = hex_digit(a[0]) << 4 | hex_digit(a[1]);
  if (addr > 0x7F) return false;
  t.addr = static_cast<uint8_t>(addr);
  for (size_t i = 1; i + 1 < words.size(); i++) {
    const std::string &w = words[i];
    if (w.size() < 2 || (w[0] != 'w' && w[0] != 'r') || w[1] != ':') return false;
    Message m;
    m.read = w[0] == 'r';
    if (!parse_hex_bytes(w, 2, &m.data)) return false;
    t.msgs.push_back(std::move(m));
  }
  const std::string &r = words.back();
  if (r == "ok") t.ok = true;
  else if (r == "nack") t.ok = false;
  else return false;
  *out = std::move(t);
  return true;
}

bool TraceFile::open(const std::string &path) {
  if (file_) std::fclose(file_);
  file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
  return path.empty() || file_;
}

void TraceFile::write(const Transaction &t) {
  if (!file_) return;
  std::string line = format_transaction(t) + "\n";
  std::fputs(line.c_str(), file_);
  std::fflush(file_);
}

TraceFile::~TraceFile() {
  if (file_) std::fclose(file_);
}

// ---------------------------------------------------------------- replay

namespace {

// One line without its '\n' into *line; false at the end of the input or on a
// read error (in.bad()). A line longer than `max` sets *too_long and is not
// read further.
bool read_line(std::istream &in, std::string *line, size_t max, bool *too_long) {
  line->clear();
  *too_long = false;
  char chunk[4096];
  for (;;) {
    in.getline(chunk, sizeof chunk);
    const size_t got = static_cast<size_t>(in.gcount());
    if (in.bad()) return false;
    const bool ended = !in.fail();
    if (!ended && in.eof()) return !line->empty();  // nothing more after a full chunk
    // Ended by '\n', which is counted, or by the end of the input; or the
    // chunk filled up before the line ended.
    line->append(chunk, ended && !in.eof() ? got - 1 : got);
    if (line->size() > max) {
      *too_long = true;
      return true;
    }
    if (ended) return true;
    in.clear();
  }
}

// One line of a trace: false for a malformed one.
bool trace_line(std::string &line, long number, Transaction *t, bool *is_comment, std::string *err) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (parse_transaction(line, t, is_comment) || *is_comment) return true;
  if (err) *err = "line " + std::to_string(number) + ": not a transaction: " + line;
  return false;
}

}  // namespace

void replay_transaction(const Transaction &t, ReplayResult *res, std::vector<uint8_t> *scratch) {
  if (!t.ok) {
    ++res->skipped_nack;
    return;
  }
  I2CDevice *dev = board().device(t.addr);
  if (!dev) {
    ++res->skipped_unknown;
    return;
  }
  if (dev == &board().expander()) res->expander_seen = true;
  for (const Message &m : t.msgs) {
    if (m.read) {
      scratch->resize(m.data.size());
      dev->read(scratch->data(), scratch->size());
    } else {
      dev->write(m.data.data(), m.data.size());
    }
  }
  dev->stop();
  ++res->replayed;
}

bool parse_trace(std::istream &in, std::vector<Transaction> *out, std::string *err) {
  std::string line;
  long number = 0;
  while (std::getline(in, line)) {
    Transaction t;
    bool is_comment = false;
    if (!trace_line(line, ++number, &t, &is_comment, err)) return false;
    if (!is_comment) out->push_back(std::move(t));
  }
  return true;
}

ReplayResult replay_trace(const std::vector<Transaction> &trace) {
  ReplayResult res;
  board().reset();
  std::vector<uint8_t> scratch;
  for (const Transaction &t : trace) replay_transaction(t, &res, &scratch);
  return res;
}

bool replay_stream(std::istream &in, ReplayResult *res, std::string *err) {
  *res = ReplayResult();
  board().reset();
  std::vector<uint8_t> scratch;
  std::string line;
  bool too_long = false;
  long number = 0;
  while (read_line(in, &line, TRACE_LINE_MAX, &too_long)) {
    ++number;
    if (too_long) {
      if (err) *err = "line " + std::to_string(number) + ": longer than " + std::to_string(TRACE_LINE_MAX) + " bytes";
      return false;
    }
    Transaction t;
    bool is_comment = false;
    if (!trace_line(line, number, &t, &is_comment, err)) return false;
    if (!is_comment) replay_transaction(t, res, &scratch);
  }
  if (in.bad()) {
    if (err) *err = "cannot read line " + std::to_string(number + 1);
    return false;
  }
  return true;
}

}  // namespace vboard
