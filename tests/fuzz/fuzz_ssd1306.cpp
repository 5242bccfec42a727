// The SSD1306 model and the bus in front of it under any traffic a program can
// make through /dev/i2c-1: plain reads and writes, I2C_RDWR, SMBus calls with
// any size and data, other requests, devices unplugged and NACK bursts. The
// controller's pointers and settings stay inside what the chip can hold, its
// notes are each given once, every traced transaction survives the trip
// through its text form, and no descriptor is left open.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz.h"
#include "os.h"
#include "trace.h"

namespace {

// Runs after each operation, so a failed check points to the operation that broke the state. It
// reads the model directly, not over the bus, so it holds for an unplugged panel too.
void CheckPanel()
{
    vboard::Ssd1306 &p = vboard::board().panel();
    // The upper bounds are exclusive: a pointer that has moved past the last page or column must
    // already have wrapped, and one resting on the count itself fails.
    FUZZ_CHECK(p.page_pointer() >= 0 && p.page_pointer() < vboard::GDDRAM_PAGES);
    FUZZ_CHECK(p.column_pointer() >= 0 && p.column_pointer() < vboard::GDDRAM_COLUMNS);
    FUZZ_CHECK(p.multiplex() >= 16 && p.multiplex() <= 64);
    FUZZ_CHECK(p.display_offset() >= 0 && p.display_offset() <= 63);
    FUZZ_CHECK(p.start_line() >= 0 && p.start_line() <= 63);
    FUZZ_CHECK(p.addressing_mode() >= 0 && p.addressing_mode() <= 2);
    FUZZ_CHECK(p.view().lit_count() >= 0 &&
               p.view().lit_count() <= vboard::PANEL_WIDTH * vboard::PANEL_HEIGHT);
    const std::vector<std::string> &events = p.events();
    // The set drops repeats, so the sizes agree only when no note occurs twice: three notes with
    // one repeated give a set of two.
    FUZZ_CHECK(std::set<std::string>(events.begin(), events.end()).size() == events.size());
}

// Runs once per input, over the whole trace gathered since the reset. Comparing the text a second
// time covers whatever the text holds beyond the three fields compared directly.
void CheckTrace()
{
    for (const vboard::Transaction &t : vboard::board().trace()) {
        const std::string text = vboard::format_transaction(t);
        vboard::Transaction back;
        FUZZ_CHECK(vboard::parse_transaction(text, &back));
        FUZZ_CHECK(vboard::format_transaction(back) == text);
        FUZZ_CHECK(back.addr == t.addr && back.ok == t.ok && back.msgs.size() == t.msgs.size());
    }
}

// One choice leads to the two known devices, the other to the whole 10-bit range, so addresses
// above the 7-bit limit of 0x7F come up as well.
uint16_t Address(FuzzedDataProvider &in)
{
    return in.ConsumeBool() ? (in.ConsumeBool() ? vboard::PANEL_ADDR : vboard::EXPANDER_ADDR)
                            : in.ConsumeIntegralInRange<uint16_t>(0, 0x3FF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    vboard::Board &b = vboard::board();
    b.reset();
    int fd = OS_Open(vboard::I2C_BUS_PATH, O_RDWR);
    FUZZ_CHECK(fd >= 0);
    // Plain reads and writes carry no address of their own; this gives them the panel until case 0
    // picks another. The request takes the address itself as its argument, hence the cast.
    OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{vboard::PANEL_ADDR}));
    for (int op = 0; op < 64 && in.remaining_bytes() > 0; op++) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0:
                OS_Ioctl(fd, in.ConsumeBool() ? I2C_SLAVE : I2C_SLAVE_FORCE,
                         reinterpret_cast<void *>(uintptr_t{Address(in)}));
                break;
            case 1: {
                // ConsumeBytes returns fewer bytes than asked for once the input runs short, so
                // the write takes its length from the vector.
                std::vector<uint8_t> bytes =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
                OS_Write(fd, bytes.data(), bytes.size());
                break;
            }
            case 2: {
                std::vector<uint8_t> buf(in.ConsumeIntegralInRange<size_t>(0, 64));
                OS_Read(fd, buf.data(), buf.size());
                break;
            }
            case 3: {
                // Linux accepts at most 42 messages in one I2C_RDWR call, so 43 and 44 try the
                // refusal and 0 the empty call.
                const unsigned n = in.ConsumeIntegralInRange<unsigned>(0, 44);
                std::vector<i2c_msg> msgs(n);
                // Owns the bytes the messages point to. It has its full size from the start and
                // must outlive the ioctl, which stores read data in these buffers.
                std::vector<std::vector<uint8_t>> bufs(n);
                for (unsigned i = 0; i < n; i++) {
                    bufs[i] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 48));
                    msgs[i].addr = Address(in);
                    msgs[i].flags = in.ConsumeIntegral<uint16_t>() &
                                    (I2C_M_RD | I2C_M_TEN | I2C_M_RECV_LEN | I2C_M_NOSTART);
                    msgs[i].len = static_cast<uint16_t>(bufs[i].size());
                    msgs[i].buf = bufs[i].data();
                }
                i2c_rdwr_ioctl_data rdwr{msgs.data(), n};
                OS_Ioctl(fd, I2C_RDWR, &rdwr);
                break;
            }
            case 4: {
                i2c_smbus_data smbus_data;
                std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(sizeof smbus_data);
                // A short input leaves raw smaller than the union; the zeros keep the memcpy
                // inside raw and every byte of the union set.
                raw.resize(sizeof smbus_data, 0);
                memcpy(&smbus_data, raw.data(), sizeof smbus_data);
                i2c_smbus_ioctl_data a;
                // 0 is write and 1 is read; 2 is neither.
                a.read_write = in.ConsumeIntegralInRange<uint8_t>(0, 2);
                a.command = in.ConsumeIntegral<uint8_t>();
                // The kernel header defines sizes 0 to 8, so 9 is an unknown one. The data pointer
                // may be null whatever the size.
                a.size = in.ConsumeIntegralInRange<uint32_t>(0, 9);
                a.data = in.ConsumeBool() ? &smbus_data : nullptr;
                OS_Ioctl(fd, I2C_SMBUS, &a);
                break;
            }
            case 5: {
                unsigned long funcs = 0;
                if (in.ConsumeBool())
                    OS_Ioctl(fd, I2C_FUNCS, &funcs);
                else
                    OS_Ioctl(fd, I2C_TENBIT, reinterpret_cast<void *>(uintptr_t{in.ConsumeBool()}));
                break;
            }
            case 6: b.nack_writes(vboard::PANEL_ADDR, in.ConsumeIntegralInRange(0, 8)); break;
            case 7:
                if (in.ConsumeBool())
                    b.unplug(vboard::PANEL_ADDR);
                else
                    b.replug(vboard::PANEL_ADDR);
                break;
            case 8:
                // Closing first keeps a single descriptor open, which the final count relies on.
                // No address is chosen again here, so that is left to a later case 0.
                OS_Close(fd);
                fd = OS_Open(vboard::I2C_BUS_PATH, O_RDWR);
                FUZZ_CHECK(fd >= 0);
                break;
            default: {
                // Bytes straight to the controller, as a driver writing its own
                // command streams would send them.
                std::vector<uint8_t> bytes =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 64));
                // The SSD1306 control byte: 0x00 makes the rest commands, 0x40 display data. With
                // the input used up, it is sent alone.
                bytes.insert(bytes.begin(), in.ConsumeBool() ? 0x00 : 0x40);
                OS_Write(fd, bytes.data(), bytes.size());
                break;
            }
        }
        CheckPanel();
    }
    CheckTrace();
    // Must come before the count below, which includes this descriptor.
    FUZZ_CHECK(OS_Close(fd) == 0);
    FUZZ_CHECK(b.open_descriptors() == 0);
    return 0;
}
