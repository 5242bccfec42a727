// /etc/hatmon.conf with any content, read whole and a byte at a time: either
// thresholds the service may use, with a line for each key given again and
// each other setting refused, or the defaults with one last console line that
// names the file; every line at the journal's warning priority; the file
// closed again.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "Config.h"
#include "board.h"
#include "fuzz.h"

namespace {

const std::string DEFAULTS_USED = "; using fan_on = 37, fan_off = 36\r\n";

bool EndsWith(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vboard::Board &b = vboard::board();
    const std::string content(reinterpret_cast<const char *>(data), size);
    FanThresholds seen[2];
    std::string said[2];
    for (int one_byte = 0; one_byte < 2; one_byte++) {
        b.reset();
        b.set_file(CONFIG_PATH, content);
        b.one_byte_reads(CONFIG_PATH, one_byte != 0);
        FanThresholds t{};
        said[one_byte] = fuzz::Caught(stdout, [&] { t = CONFIG_Read_Fan(CONFIG_PATH); });
        seen[one_byte] = t;
        FUZZ_CHECK(b.open_descriptors() == 0);
    }
    FUZZ_CHECK(seen[0].on == seen[1].on && seen[0].off == seen[1].off);
    FUZZ_CHECK(said[0] == said[1]);
    const FanThresholds t = seen[0];
    const std::string prefix = CONFIG_JOURNAL_WARNING CONFIG_PATH ":";
    // Lines for keys given again and for settings refused alone, then at
    // most one that refuses the whole file; each one line, with nothing of
    // the file's that a terminal would act on.
    bool file_refused = false;
    size_t from = 0;
    while (from < said[0].size()) {
        FUZZ_CHECK(!file_refused);
        const size_t end = said[0].find('\n', from);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = said[0].substr(from, end + 1 - from);
        from = end + 1;
        FUZZ_CHECK(line.compare(0, prefix.size(), prefix) == 0);
        for (size_t i = 0; i + 2 < line.size(); i++)
            FUZZ_CHECK(static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f);
        FUZZ_CHECK(EndsWith(line, "\r\n"));
        if (EndsWith(line, DEFAULTS_USED)) {
            file_refused = true;
        } else if (line.find(" overrides line ") == std::string::npos) {
            // A setting refused alone is never a threshold: those refuse the file.
            const size_t kept = line.rfind("; using ");
            FUZZ_CHECK(kept != std::string::npos);
            FUZZ_CHECK(line.compare(kept, 12, "; using fan_") != 0);
        }
    }
    if (!file_refused) {
        FUZZ_CHECK(t.on >= CONFIG_DEGREES_MIN && t.on <= CONFIG_DEGREES_MAX);
        FUZZ_CHECK(t.off >= CONFIG_DEGREES_MIN && t.off <= CONFIG_DEGREES_MAX);
        FUZZ_CHECK(t.off < t.on);
        // Only what the file says changes a default.
        if (t.on != CONFIG_FAN_ON_DEFAULT) FUZZ_CHECK(content.find("fan_on") != std::string::npos);
        if (t.off != CONFIG_FAN_OFF_DEFAULT)
            FUZZ_CHECK(content.find("fan_off") != std::string::npos);
    } else {
        FUZZ_CHECK(t.on == CONFIG_FAN_ON_DEFAULT && t.off == CONFIG_FAN_OFF_DEFAULT);
    }
    return 0;
}
