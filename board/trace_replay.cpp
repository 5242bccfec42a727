#include "trace_replay.h"

#include "board.h"

namespace vboard {

namespace {

// One line without its '\n' into *line; false at the end of the input or on a
// read error (in.bad()). A line longer than `max` sets *too_long and is not
// read further.
bool read_line(std::istream &in, std::string *line, size_t max, bool *too_long)
{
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
bool trace_line(std::string &line, long number, Transaction *t, bool *is_comment, std::string *err)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (parse_transaction(line, t, is_comment) || *is_comment) return true;
    if (err) *err = "line " + std::to_string(number) + ": not a transaction: " + line;
    return false;
}

}  // namespace

void replay_transaction(const Transaction &t, ReplayResult *res, std::vector<uint8_t> *scratch)
{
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

bool parse_trace(std::istream &in, std::vector<Transaction> *out, std::string *err)
{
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

ReplayResult replay_trace(const std::vector<Transaction> &trace)
{
    ReplayResult res;
    board().reset();
    std::vector<uint8_t> scratch;
    for (const Transaction &t : trace) replay_transaction(t, &res, &scratch);
    return res;
}

bool replay_stream(std::istream &in, ReplayResult *res, std::string *err)
{
    *res = ReplayResult();
    board().reset();
    std::vector<uint8_t> scratch;
    std::string line;
    bool too_long = false;
    long number = 0;
    while (read_line(in, &line, TRACE_LINE_MAX, &too_long)) {
        ++number;
        if (too_long) {
            if (err)
                *err = "line " + std::to_string(number) + ": longer than " +
                       std::to_string(TRACE_LINE_MAX) + " bytes";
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
