// Text form of bus transactions (format in trace.h).
#include "trace.h"

#include <cerrno>
#include <sstream>

#include "host_file.h"

namespace vboard {

namespace {

// Turns bus transactions into single text lines and back, and logs them to a file as they happen.
// Output is lowercase hex, while parsing takes either case. TraceFile::write formats and flushes
// each transaction and holds the first failure in error_ until close returns and clears it.
const char HEX[] = "0123456789abcdef";

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends pairs from index from, which must not exceed s.size() because the subtraction is
// unsigned. "w:" leaves zero digits and succeeds with no bytes; on a bad digit, earlier bytes stay
// in out.
bool parse_hex_bytes(const std::string &s, size_t from, std::vector<uint8_t> *out)
{
    if ((s.size() - from) % 2 != 0) return false;
    for (size_t i = from; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For "ae", 10 << 4 | 14 gives 0xAE.
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

}  // namespace

std::string format_transaction(const Transaction &t)
{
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

bool parse_transaction(const std::string &line, Transaction *out, bool *is_comment)
{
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
    // Filled locally and moved out only after the result word matches, so a late failure leaves
    // *out alone.
    Transaction t;
    const std::string &a = words[0];
    if (a.size() != 2 || hex_digit(a[0]) < 0 || hex_digit(a[1]) < 0) return false;
    int addr = hex_digit(a[0]) << 4 | hex_digit(a[1]);
    if (addr > 0x7F) return false;
    t.addr = static_cast<uint8_t>(addr);
    // Stops before the last word, which is the result.
    for (size_t i = 1; i + 1 < words.size(); i++) {
        const std::string &w = words[i];
        if (w.size() < 2 || (w[0] != 'w' && w[0] != 'r') || w[1] != ':') return false;
        Message m;
        m.read = w[0] == 'r';
        if (!parse_hex_bytes(w, 2, &m.data)) return false;
        t.msgs.push_back(std::move(m));
    }
    const std::string &r = words.back();
    if (r == "ok")
        t.ok = true;
    else if (r == "nack")
        t.ok = false;
    else
        return false;
    *out = std::move(t);
    return true;
}

bool TraceFile::open(const std::string &path)
{
    close();
    file_ = path.empty() ? nullptr : host_create(path.c_str(), "w");
    return path.empty() || file_;
}

void TraceFile::write(const Transaction &t)
{
    if (!file_) return;
    // Logging must not disturb the errno its caller may still inspect.
    const int kept = errno;
    std::string line = format_transaction(t) + "\n";
    // error_ is tested last, so later lines are still attempted after a failure but cannot replace
    // the first errno.
    if ((std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0) && error_ == 0)
        error_ = errno;
    errno = kept;
}

int TraceFile::close()
{
    if (!file_) return 0;
    if (std::fclose(file_) != 0 && error_ == 0) error_ = errno;
    // Cleared even when fclose fails, since the stream is unusable either way.
    file_ = nullptr;
    const int err = error_;
    error_ = 0;
    return err;
}

TraceFile::~TraceFile()
{
    if (file_) std::fclose(file_);
}

}  // namespace vboard
