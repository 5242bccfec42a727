/*
 * Turns requests on the I2C descriptor into lists of messages and runs them against the plugged
 * devices. plain(), smbus() and rdwr() each check the request first, then call the before hook,
 * and only then build messages, because the hook may change the client or the caller's data. All
 * three end in transfer(), which counts the transaction, applies planted faults, drives the device
 * and passes the result to record(). Results are copied to the caller only after transfer()
 * succeeds.
 */
#include "i2c_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard {

namespace {

constexpr unsigned long BCM2835_I2C_FUNCS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;  // 0x0EFF0009
constexpr size_t I2C_MAX_IO = 8192;  // i2c-dev cuts plain read/write to this
constexpr unsigned RDWR_MAX_MSGS = 42;
constexpr size_t TRACE_KEEP = size_t{1} << 20;

}  // namespace

// ---------------------------------------------------------------- the bus

void I2cDev::plug(uint8_t addr, std::shared_ptr<I2CDevice> dev)
{
    // bus holds what answers now, known what was last plugged in. Both share ownership, so a
    // device outlives unplug() and replug() brings back the same object. The copy comes before the
    // move, which empties dev.
    state_.bus[addr] = dev;
    state_.known[addr] = std::move(dev);
}

void I2cDev::unplug(uint8_t addr)
{
    state_.bus.erase(addr);
}

void I2cDev::replug(uint8_t addr)
{
    // An address that never had a device is left alone.
    auto it = state_.known.find(addr);
    if (it == state_.known.end()) return;
    it->second->power_on();
    state_.bus[addr] = it->second;
}

I2CDevice *I2cDev::device(uint8_t addr) const
{
    auto it = state_.bus.find(addr);
    return it == state_.bus.end() ? nullptr : it->second.get();
}

void I2cDev::nack_writes(uint8_t addr, int n)
{
    // A new count replaces what is left of the old one; zero or less cancels it.
    if (n > 0)
        state_.nacks[addr] = n;
    else
        state_.nacks.erase(addr);
}

void I2cDev::glitch_at(uint8_t addr, long n)
{
    // Numbers already reached are dropped: with 5 transactions done, n = 5 is ignored and n = 6
    // strikes the next one.
    if (n > state_.total) state_.glitches.emplace(n, addr);
}

long I2cDev::transactions(uint8_t addr) const
{
    auto it = state_.counts.find(addr);
    return it == state_.counts.end() ? 0 : it->second;
}

int I2cDev::transfer(uint16_t addr, std::vector<Message> &msgs)
{
    Transaction t;
    // Every message here is a 7-bit one (a 10-bit client is refused before),
    // and the controller's address register holds seven bits: i2c-bcm2835
    // writes the address to it unchecked, so higher bits (a client whose
    // 10-bit address stayed after I2C_TENBIT was cleared, an I2C_RDWR message
    // to 0x80 or above) never reach the wire.
    t.addr = static_cast<uint8_t>(addr & 0x7F);
    // Counted before the outcome is known, so transactions that nobody answers count too.
    state_.counts[t.addr]++;
    state_.total++;
    // total is now this transaction's own number. Several glitches may share it, and each is
    // erased once applied. This runs before any message is delivered, so the device meets the
    // first one already reset. The lookup goes through known, so an unplugged device is reset as
    // well.
    for (auto g = state_.glitches.lower_bound(state_.total);
         g != state_.glitches.end() && g->first == state_.total; g = state_.glitches.erase(g)) {
        auto known = state_.known.find(g->second);
        if (known != state_.known.end()) known->second->power_on();
    }
    bool has_read = std::any_of(msgs.begin(), msgs.end(), [](const Message &m) { return m.read; });
    auto dev = state_.bus.find(t.addr);
    bool nacked = false;
    if (!has_read) {
        // A planted NACK is used up even when no device is plugged in at the address.
        auto n = state_.nacks.find(t.addr);
        if (n != state_.nacks.end() && n->second > 0) {
            nacked = true;
            if (--n->second == 0) state_.nacks.erase(n);
        }
    }
    bool ok = dev != state_.bus.end() && !nacked;
    size_t done = 0;
    if (ok) {
        for (; done < msgs.size() && ok; done++) {
            Message &m = msgs[done];
            ok = m.read ? dev->second->read(m.data.data(), m.data.size())
                        : dev->second->write(m.data.data(), m.data.size());
        }
        // Reached even after a message failed, but not when the address itself went unanswered.
        dev->second->stop();
    }
    if (!ok)
        for (size_t i = done; i < msgs.size(); i++)
            if (msgs[i].read) std::fill(msgs[i].data.begin(), msgs[i].data.end(), 0);
    // Copied, not moved: the callers still take their read data from msgs.
    t.msgs = msgs;
    t.ok = ok;
    record(std::move(t));
    return ok ? 0 : -EREMOTEIO;
}

void I2cDev::record(Transaction t)
{
    out_.write(t);
    if (!state_.keep_trace) return;
    std::vector<Transaction> &trace = state_.trace;
    // Dropping the older half at once means the survivors are shifted once per 2^19 transactions,
    // not on each new one.
    if (trace.size() >= TRACE_KEEP) trace.erase(trace.begin(), trace.begin() + TRACE_KEEP / 2);
    trace.push_back(std::move(t));
}

// ---------------------------------------------------------------- i2c-dev

long I2cDev::read(const I2cClient &c, void *buf, size_t len, const BeforeTransfer &before)
{
    return plain(c, true, buf, nullptr, len, before);
}

long I2cDev::write(const I2cClient &c, const void *buf, size_t len, const BeforeTransfer &before)
{
    return plain(c, false, nullptr, buf, len, before);
}

// A plain read into `into` or write from `from`: one message to the client's
// address, cut to what i2c-dev moves at once. The client is found again after
// the hook and the message is made only then.
long I2cDev::plain(const I2cClient &c0, bool is_read, void *into, const void *from, size_t len,
                   const BeforeTransfer &before)
{
    // c0 is read only before the hook, which may close its descriptor; the address below comes
    // from the client the hook returns. A refused request never runs the hook.
    if (c0.tenbit) return -EOPNOTSUPP;
    const I2cClient *c = before();
    if (!c) return -EBADF;
    std::vector<Message> msgs(1);
    Message &m = msgs[0];
    // A longer request is shortened, not refused: 10000 bytes move 8192, and 8192 is returned.
    len = std::min(len, I2C_MAX_IO);
    m.read = is_read;
    if (is_read) {
        m.data.assign(len, 0);
    } else {
        const char *p = static_cast<const char *>(from);
        m.data.assign(p, p + len);
    }
    if (int err = transfer(c->addr, msgs)) return err;
    // A zero-length read still makes a transaction but has nothing to copy, so into is not
    // touched.
    if (is_read && !m.data.empty()) std::memcpy(into, m.data.data(), m.data.size());
    return static_cast<long>(m.data.size());
}

int I2cDev::ioctl(I2cClient &c, unsigned long req, void *arg, const BeforeTransfer &before)
{
    // Some requests carry a plain number in arg, others a pointer; value is the number form.
    unsigned long value = reinterpret_cast<uintptr_t>(arg);
    switch (req) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            // The limit follows the mode at the time of the call, so I2C_TENBIT must come first
            // for a wide address: 0x80 gives -EINVAL in 7-bit mode and is accepted in 10-bit mode.
            if (value > (c.tenbit ? 0x3FFUL : 0x7FUL)) return -EINVAL;
            c.addr = static_cast<uint16_t>(value);
            return 0;  // nothing goes on the bus: a missing device shows at the first transfer
        case I2C_TENBIT: c.tenbit = value != 0; return 0;
        case I2C_FUNCS:
            if (!arg) return -EFAULT;
            *static_cast<unsigned long *>(arg) = BCM2835_I2C_FUNCS;
            return 0;
        // Accepted without effect: no transfer here consults these settings.
        case I2C_RETRIES:
        case I2C_TIMEOUT:
        case I2C_PEC: return 0;
        case I2C_SMBUS:
            if (!arg) return -EFAULT;
            return smbus(c, static_cast<i2c_smbus_ioctl_data *>(arg), before);
        case I2C_RDWR:
            if (!arg) return -EFAULT;
            return rdwr(static_cast<i2c_rdwr_ioctl_data *>(arg), before);
        default: return -ENOTTY;
    }
}

// The SMBus emulation of i2c-core: each call becomes one transaction of one
// or two plain messages.
int I2cDev::smbus(const I2cClient &c0, i2c_smbus_ioctl_data *a, const BeforeTransfer &before)
{
    // A private copy, so the fields checked here are the ones used after the hook, even if a
    // signal handler rewrites the caller's struct.
    const i2c_smbus_ioctl_data args = *a;
    bool rd = args.read_write == I2C_SMBUS_READ;
    if (args.read_write != I2C_SMBUS_READ && args.read_write != I2C_SMBUS_WRITE) return -EINVAL;
    if (args.size > I2C_SMBUS_I2C_BLOCK_DATA) return -EINVAL;
    // Only two calls can do without data: quick, which has no payload, and the byte write, whose
    // value travels in command.
    if (!args.data && args.size != I2C_SMBUS_QUICK && !(args.size == I2C_SMBUS_BYTE && !rd))
        return -EINVAL;
    if (args.size == I2C_SMBUS_BLOCK_PROC_CALL || (args.size == I2C_SMBUS_BLOCK_DATA && rd))
        return -EOPNOTSUPP;
    // block[0] holds the caller's count and is read once, before the hook, so the length checked
    // is the length copied. The broken form's read ignores it and takes the full 32. A count of 33
    // is refused; 0 passes only for an SMBus block write, which then sends just the command and
    // the zero count.
    uint8_t block_len = 0;
    if (args.size == I2C_SMBUS_BLOCK_DATA || args.size == I2C_SMBUS_I2C_BLOCK_DATA ||
        args.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        block_len = args.data->block[0];
        if (args.size == I2C_SMBUS_I2C_BLOCK_BROKEN && rd) block_len = I2C_SMBUS_BLOCK_MAX;
        if (block_len > I2C_SMBUS_BLOCK_MAX ||
            (block_len == 0 && args.size != I2C_SMBUS_BLOCK_DATA))
            return -EINVAL;
    }
    // Tested after the arguments, so a malformed call on a 10-bit client reports -EINVAL.
    if (c0.tenbit) return -EOPNOTSUPP;

    const I2cClient *c = before();
    if (!c) return -EBADF;

    auto wr = [](std::initializer_list<uint8_t> b) {
        return Message{false, std::vector<uint8_t>(b)};
    };
    auto rdm = [](size_t n) { return Message{true, std::vector<uint8_t>(n, 0)}; };
    std::vector<Message> msgs;
    const uint8_t cmd = args.command;
    i2c_smbus_data *data = args.data;
    switch (args.size) {
        // Quick sends a message with no bytes: the address and direction are all there is.
        case I2C_SMBUS_QUICK: msgs.push_back(rd ? rdm(0) : wr({})); break;
        case I2C_SMBUS_BYTE: msgs.push_back(rd ? rdm(1) : wr({cmd})); break;
        case I2C_SMBUS_BYTE_DATA:
            if (rd)
                msgs = {wr({cmd}), rdm(1)};
            else
                msgs = {wr({cmd, data->byte})};
            break;
        // Words travel low byte first: 0x1234 goes out as 0x34, 0x12.
        case I2C_SMBUS_WORD_DATA:
            if (rd)
                msgs = {wr({cmd}), rdm(2)};
            else
                msgs = {wr({cmd, static_cast<uint8_t>(data->word),
                            static_cast<uint8_t>(data->word >> 8)})};
            break;
        // Writes a word and reads one back in a single transaction, whatever read_write says.
        case I2C_SMBUS_PROC_CALL:
            msgs = {
                wr({cmd, static_cast<uint8_t>(data->word), static_cast<uint8_t>(data->word >> 8)}),
                rdm(2)};
            break;
        case I2C_SMBUS_BLOCK_DATA:  // write only here: the count byte goes on the wire
            // Three data bytes make a five-byte message: the command, 3, then the data.
            msgs = {wr({cmd, block_len})};
            msgs[0].data.insert(msgs[0].data.end(), data->block + 1, data->block + 1 + block_len);
            break;
        default:  // I2C block transfers: no count byte on the wire
            if (rd) {
                msgs = {wr({cmd}), rdm(block_len)};
            } else {
                msgs = {wr({cmd})};
                msgs[0].data.insert(msgs[0].data.end(), data->block + 1,
                                    data->block + 1 + block_len);
            }
            break;
    }
    if (int err = transfer(c->addr, msgs)) return err;
    // Results reach the caller only on success, as the kernel copies them back.
    const std::vector<uint8_t> &in = msgs.back().data;
    // Where there is a result, its read message is the last one, and it still has the length it
    // was built with.
    switch (args.size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            if (rd) data->byte = in[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            // The low byte arrives first, so 0x34, 0x12 becomes 0x1234.
            if (rd || args.size == I2C_SMBUS_PROC_CALL)
                data->word = static_cast<uint16_t>(in[0] | in[1] << 8);
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
            if (rd) {
                // The count goes back in front of the data; for the broken form this turns
                // whatever the caller had there into 32.
                data->block[0] = block_len;
                std::memcpy(data->block + 1, in.data(), block_len);
            }
            break;
        default: break;
    }
    return 0;
}

int I2cDev::rdwr(i2c_rdwr_ioctl_data *a, const BeforeTransfer &before)
{
    if (!a->msgs || a->nmsgs == 0 || a->nmsgs > RDWR_MAX_MSGS) return -EINVAL;
    // The whole list is checked before anything goes on the bus, so a bad later message leaves no
    // earlier one sent.
    for (unsigned i = 0; i < a->nmsgs; i++) {
        const i2c_msg &m = a->msgs[i];
        if (m.len > I2C_MAX_IO) return -EINVAL;
        if ((m.flags & I2C_M_RD) && i + 1 < a->nmsgs)
            return -EOPNOTSUPP;  // bcm2835: read only last
        if (m.flags & I2C_M_TEN) return -EOPNOTSUPP;
    }
    before();  // each message names its own address: the client is not needed after
    // Runs to one address on the wire (seven bits, see transfer) are traced as
    // one transaction.
    for (unsigned i = 0; i < a->nmsgs;) {
        // Writes to 0x20 and 0x20, then a read from 0x21, make two transactions. 0xA0 masks to
        // 0x20 and would join the first run.
        const uint16_t addr = a->msgs[i].addr & 0x7F;
        std::vector<Message> msgs;
        unsigned first = i;
        for (; i < a->nmsgs && (a->msgs[i].addr & 0x7F) == addr; i++) {
            const i2c_msg &m = a->msgs[i];
            Message msg;
            msg.read = (m.flags & I2C_M_RD) != 0;
            if (msg.read)
                msg.data.assign(m.len, 0);
            else
                msg.data.assign(m.buf, m.buf + m.len);
            msgs.push_back(std::move(msg));
        }
        // A failure ends the call, but runs already sent stay done, and the caller is not told how
        // many there were.
        if (int err = transfer(addr, msgs)) return err;
        // k counts within this run; first + k is the message's place in the caller's list.
        for (unsigned k = 0; k < msgs.size(); k++)
            if (msgs[k].read && !msgs[k].data.empty())
                std::memcpy(a->msgs[first + k].buf, msgs[k].data.data(), msgs[k].data.size());
    }
    // Success returns the number of messages, not 0.
    return static_cast<int>(a->nmsgs);
}

}  // namespace vboard
