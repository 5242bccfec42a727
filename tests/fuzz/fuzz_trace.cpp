// The trace parser with any text, and transactions of any shape through the
// text form: what a line parses to, and any transaction, formats to a line
// that parses back to the same; the streamed replay agrees with the
// whole-trace parse and replay, to the same error.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz.h"
#include "trace.h"
#include "trace_replay.h"

namespace {

bool Same(const vboard::Transaction &a, const vboard::Transaction &b)
{
    if (a.addr != b.addr || a.ok != b.ok || a.msgs.size() != b.msgs.size()) return false;
    for (size_t i = 0; i < a.msgs.size(); i++)
        if (a.msgs[i].read != b.msgs[i].read || a.msgs[i].data != b.msgs[i].data) return false;
    return true;
}

void RoundTrip(const vboard::Transaction &t)
{
    const std::string text = vboard::format_transaction(t);
    vboard::Transaction back;
    FUZZ_CHECK(vboard::parse_transaction(text, &back));
    FUZZ_CHECK(Same(back, t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // Every line of the text as a transaction.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        vboard::Transaction t;
        bool comment = false;
        if (vboard::parse_transaction(line, &t, &comment)) {
            FUZZ_CHECK(!comment);
            FUZZ_CHECK(t.addr <= 0x7F && !t.msgs.empty());
            RoundTrip(t);
        }
    }

    // The same bytes as a transaction to format.
    FuzzedDataProvider in(data, size);
    vboard::Transaction made;
    made.addr = in.ConsumeIntegralInRange<uint8_t>(0, 0x7F);
    made.ok = in.ConsumeBool();
    const int n = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < n; i++) {
        vboard::Message m;
        m.read = in.ConsumeBool();
        m.data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
        made.msgs.push_back(m);
    }
    RoundTrip(made);

    // Streamed and whole replays of the text agree.
    std::istringstream whole_in(text), stream_in(text);
    std::vector<vboard::Transaction> parsed;
    std::string whole_err, stream_err;
    const bool whole_ok = vboard::parse_trace(whole_in, &parsed, &whole_err);
    vboard::ReplayResult streamed;
    const bool stream_ok = vboard::replay_stream(stream_in, &streamed, &stream_err);
    FUZZ_CHECK(whole_ok == stream_ok);
    if (whole_ok) {
        const std::string panel = vboard::board().panel().view().ascii();
        const std::vector<uint8_t> expander = vboard::board().expander().writes();
        const vboard::ReplayResult whole = vboard::replay_trace(parsed);
        FUZZ_CHECK(whole.replayed == streamed.replayed &&
                   whole.skipped_nack == streamed.skipped_nack &&
                   whole.skipped_unknown == streamed.skipped_unknown &&
                   whole.expander_seen == streamed.expander_seen);
        FUZZ_CHECK(vboard::board().panel().view().ascii() == panel);
        FUZZ_CHECK(vboard::board().expander().writes() == expander);
    } else {
        FUZZ_CHECK(whole_err == stream_err);
    }
    return 0;
}
