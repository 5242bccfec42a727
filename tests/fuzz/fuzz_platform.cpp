// The platform check with any /etc/issue and any device-tree model, each
// perhaps missing, failing to read or delivered a byte at a time: recognised
// exactly when the rule says, the console line shows the first word, an
// unrecognised platform ends with status 1, and no file is left open.
#define FUZZ_CATCH_EXIT
#include <fuzzer/FuzzedDataProvider.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "DEV_Config.h"
#include "board.h"
#include "fuzz.h"

namespace {

// The first word of /etc/issue: up to its first space or its end, at most 20 bytes.
std::string FirstWord(const std::string &issue)
{
    std::string word;
    for (char c : issue) {
        if (c == ' ' || word.size() == 20) break;
        word += c;
    }
    return word;
}

// A whole NUL-terminated model text inside 64 bytes that begins "Raspberry Pi".
bool PiModel(const std::string &model)
{
    return model.size() >= 13 && model.size() < 64 && model.back() == '\0' &&
           model.compare(0, 12, "Raspberry Pi") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const std::string issue = in.ConsumeRandomLengthString(48);
    const std::string model = in.ConsumeRemainingBytesAsString();
    const bool issue_there = !(flags & 1), issue_reads = !(flags & 2);
    const bool model_there = !(flags & 4), model_reads = !(flags & 8);

    vboard::Board &b = vboard::board();
    b.reset();
    fd = -1;
    INT_PIN = 0;
    if (issue_there)
        b.set_file(vboard::ISSUE_PATH, issue);
    else
        b.remove_file(vboard::ISSUE_PATH);
    if (model_there)
        b.set_file(vboard::MODEL_PATH, model);
    else
        b.remove_file(vboard::MODEL_PATH);
    if (!issue_reads) b.fail_read(vboard::ISSUE_PATH, EIO);
    if (!model_reads) b.fail_read(vboard::MODEL_PATH, EIO);
    b.one_byte_reads(vboard::ISSUE_PATH, flags & 16);
    b.one_byte_reads(vboard::MODEL_PATH, flags & 32);

    int status = -1;
    bool exited = false;
    const std::string out =
        fuzz::Caught(stdout, [&] { exited = fuzz::Exits(GPIO_Config, &status); });

    const std::string word = issue_there && issue_reads ? FirstWord(issue) : "";
    const bool by_issue =
        issue_there && issue_reads && word.size() >= 6 && word.compare(0, 6, "Raspbi") == 0;
    const bool recognised = by_issue || (model_there && model_reads && PiModel(model));
    FUZZ_CHECK(exited == !recognised);
    if (exited) FUZZ_CHECK(status == 1);
    FUZZ_CHECK(INT_PIN == (recognised ? 4 : 0));
    const std::string line = "Current environment: " + word;
    FUZZ_CHECK(out.compare(0, line.size(), line) == 0);
    const std::string refused = "Device read failed or unrecognized!!!\r\n";
    FUZZ_CHECK((out.size() >= refused.size() &&
                out.compare(out.size() - refused.size(), refused.size(), refused) == 0) ==
               !recognised);
    FUZZ_CHECK(b.open_descriptors() == 0);
    return 0;
}
