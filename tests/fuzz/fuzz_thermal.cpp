// The thermal zone file with any content, read whole or a byte at a time: the
// reading and the digits the probe hands back, and the file closed again.
#include <stdint.h>
#include <string.h>

#include <string>

#include "CPU.h"
#include "board.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vboard::Board &b = vboard::board();
    b.reset();
    const bool one_byte = size > 0 && (data[0] & 0x80);
    b.set_file(vboard::THERMAL_PATH, std::string(reinterpret_cast<const char *>(data), size));
    b.one_byte_reads(vboard::THERMAL_PATH, one_byte);
    char digits[CPU_DIGITS_SIZE + 4];
    memset(digits, '~', sizeof digits);
    const int32_t got = Get_CPU_Temperature(digits);

    // The scan ends at a space, a NUL, the end or after CPU_DIGITS_SIZE bytes;
    // the reading is the digits it begins with, at most INT32_MAX.
    size_t scanned = 0;
    while (scanned < size && scanned < CPU_DIGITS_SIZE && data[scanned] != ' ' &&
           data[scanned] != '\0')
        scanned++;
    size_t n = 0;
    int64_t value = 0;
    while (n < scanned && data[n] >= '0' && data[n] <= '9') {
        value = value * 10 + (data[n] - '0');
        if (value > INT32_MAX) value = INT32_MAX;
        n++;
    }
    FUZZ_CHECK(got == value);
    FUZZ_CHECK(memcmp(digits, data, n) == 0);
    size_t untouched = n;
    if (n > 0 && n < CPU_DIGITS_SIZE) {
        FUZZ_CHECK(digits[n] == '\0');
        untouched = n + 1;
    }
    for (size_t i = untouched; i < sizeof digits; i++) FUZZ_CHECK(digits[i] == '~');
    FUZZ_CHECK(b.open_descriptors() == 0);
    return 0;
}
