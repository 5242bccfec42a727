// The view's animation: an APNG written frame by frame (view.h).
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_file.h"
#include "view.h"
#include "view_canvas.h"

namespace vboard {

namespace {

// Every colour the picture uses: frames are written palette-indexed. The lit
// pixels' dimmer steps come last.
constexpr int FIXED_COLOURS = 5;
// One less than the steps because the brightest is PIXEL_LIT, already among the fixed colours.
// Indexes are stored in a byte, so the total must stay within 256.
constexpr int PALETTE_SIZE = FIXED_COLOURS + BRIGHTNESS_STEPS - 1;
struct Palette {
    Rgb colour[PALETTE_SIZE];
    constexpr Palette() : colour{BACKGROUND, PIXEL_DARK, PIXEL_LIT, FAN_RUNNING, FAN_STOPPED}
    {
        for (int step = 0; step < BRIGHTNESS_STEPS - 1; step++)
            colour[FIXED_COLOURS + step] = lit_colour(static_cast<uint8_t>(step * 16));
    }
};
constexpr Palette PALETTE;

// Most significant byte first, as PNG stores its numbers.
void put32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put16(std::string &out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

// The length counts the data alone, while the CRC covers the type and the data. An empty chunk
// such as IEND therefore still has a CRC over its four type letters.
std::string chunk(const char type[4], const std::string &data)
{
    std::string out;
    put32(out, static_cast<uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                           static_cast<uInt>(body.size()))));
    return out;
}

// A delay as the fraction fcTL holds (two 16-bit numbers): milliseconds while
// they fit, then coarser units.
void put_delay(std::string &out, int64_t ns)
{
    if (ns < 0) ns = 0;
    const struct {
        uint16_t den;
        int64_t ns_per_unit;
    } units[] = {{1000, 1000000}, {100, 10000000}, {1, 1000000000}};
    // Each unit rounds to the nearest count and the first that fits 16 bits wins. 70 s is 70000
    // ms, too many, so it becomes 7000/100; 1000 s fits only as 1000/1. The last unit is always
    // taken, capped at 65535 s.
    for (const auto &u : units) {
        const int64_t n = (ns + u.ns_per_unit / 2) / u.ns_per_unit;
        if (n <= 0xFFFF || u.den == 1) {
            put16(out, static_cast<uint16_t>(std::min<int64_t>(n, 0xFFFF)));
            put16(out, u.den);
            return;
        }
    }
}

}  // namespace

struct PngAnimation::Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> index;  // palette index per pixel, rows top first
    int64_t time_ns = 0;
};

PngAnimation::PngAnimation() = default;

// Closing here without finish() leaves the waiting frame unwritten and the frame count at 0.
PngAnimation::~PngAnimation()
{
    if (file_) std::fclose(file_);
}

bool PngAnimation::open(const std::string &path, std::string *err)
{
    if (file_) std::fclose(file_);
    file_ = host_create(path.c_str(), "wb");
    if (!file_) {
        if (err) *err = path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    failed_ = false;
    error_ = 0;
    frames_ = 0;
    sequence_ = 0;
    pending_.reset();
    shown_.reset();
    return true;
}

// A frame's delay is stored ahead of its pixels and is known only when the next frame comes. So
// the new frame just waits in pending_, and the one that waited before it is written now.
void PngAnimation::add(const PanelImage &img, int fan, int64_t time_ns, const char *note)
{
    if (!file_) return;
    const Canvas cv = picture(img, fan, note);
    auto f = std::make_unique<Frame>();
    f->width = cv.width();
    f->height = cv.height();
    f->time_ns = time_ns;
    f->index.resize(static_cast<size_t>(f->width) * f->height);
    const uint8_t *p = cv.data();
    // The canvas has three bytes a pixel. The first matching colour gives the index; a colour
    // absent from PALETTE would keep the 0 from resize, the background, so a new colour in the
    // picture needs an entry there too.
    for (size_t i = 0; i < f->index.size(); ++i, p += 3)
        for (uint8_t k = 0; k < PALETTE_SIZE; ++k)
            if (p[0] == PALETTE.colour[k].r && p[1] == PALETTE.colour[k].g &&
                p[2] == PALETTE.colour[k].b) {
                f->index[i] = k;
                break;
            }
    // All frames share the first one's size: one with a different size (the fan
    // shown or not) starts nothing new.
    if ((pending_ && (f->width != pending_->width || f->height != pending_->height))) return;
    // One that no time has passed since was never seen: the new one replaces it.
    if (pending_ && time_ns > pending_->time_ns)
        write_frame(*pending_, time_ns - pending_->time_ns);
    // With frames at 0, 0 and 40 ms, the second takes the place of the first unwritten, and the
    // third writes the second with a delay of 40 ms.
    pending_ = std::move(f);
}

// After the first failure nothing more is written, so error_ keeps the errno of that failure.
void PngAnimation::write(const std::string &bytes)
{
    if (!failed_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        failed_ = true;
        error_ = errno;
    }
}

void PngAnimation::write_frame(const Frame &f, int64_t delay_ns)
{
    // The first frame is the PNG's own image, whole; each later one only the
    // rectangle that differs from what is shown, drawn over it.
    int x0 = 0, y0 = 0, x1 = f.width - 1, y1 = f.height - 1;
    if (frames_ == 0) {
        std::string head("\x89PNG\r\n\x1a\n", 8), ihdr, plte, actl;
        put32(ihdr, static_cast<uint32_t>(f.width));
        put32(ihdr, static_cast<uint32_t>(f.height));
        ihdr += std::string("\x08\x03\x00\x00\x00", 5);  // 8-bit palette, no interlace
        for (const Rgb &c : PALETTE.colour)
            plte += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
        head += chunk("IHDR", ihdr) + chunk("PLTE", plte);
        write(head);
        // finish() comes back to this offset to put the real frame count in.
        actl_at_ = std::ftell(file_);
        put32(actl, 0);  // the frame count, written at the end
        put32(actl, 0);  // played in a loop
        write(chunk("acTL", actl));
    } else {
        // Starts as an inside-out rectangle, so the first differing pixel sets all four edges and
        // x1 stays -1 when there is none.
        x0 = f.width, y0 = f.height, x1 = -1, y1 = -1;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                const size_t i = static_cast<size_t>(y) * f.width + x;
                // Compared with the last frame written, not the last one added, because a replaced
                // frame never reached the file.
                if (f.index[i] == shown_->index[i]) continue;
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        if (x1 < 0) x0 = y0 = x1 = y1 = 0;  // nothing changed: one pixel, the same
    }
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    std::string fctl;
    // fcTL and fdAT share one run of numbers and IDAT has none: the first frame uses 0, the second
    // 1 and 2, the third 3 and 4.
    put32(fctl, sequence_++);
    put32(fctl, static_cast<uint32_t>(w));
    put32(fctl, static_cast<uint32_t>(h));
    put32(fctl, static_cast<uint32_t>(x0));
    put32(fctl, static_cast<uint32_t>(y0));
    put_delay(fctl, delay_ns);
    // Leaving the old picture in place is what lets a later frame carry only its changed
    // rectangle.
    fctl += std::string("\x00\x00", 2);  // dispose: none; blend: source
    write(chunk("fcTL", fctl));

    std::string raw;
    // One byte more than the width for each row's filter type.
    raw.reserve(static_cast<size_t>(w + 1) * h);
    for (int y = y0; y <= y1; ++y) {
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char *>(&f.index[static_cast<size_t>(y) * f.width + x0]),
                   static_cast<size_t>(w));
    }
    // len goes in as the room available and comes back as the size used, to which packed is then
    // cut.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(len, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &len,
                  reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        // error_ stays 0 here, which finish() reports as an encoder failure and not a file error.
        failed_ = true;
        return;
    }
    packed.resize(len);
    // The first frame goes in IDAT, which decoders without APNG support read; they skip the fdAT
    // chunks.
    if (frames_ == 0) {
        write(chunk("IDAT", packed));
    } else {
        std::string fdat;
        put32(fdat, sequence_++);
        write(chunk("fdAT", fdat + packed));
    }
    // Raised only now, since a count of 0 marks the first frame throughout this function.
    ++frames_;
    shown_ = std::make_unique<Frame>(f);
}

bool PngAnimation::finish(int64_t hold_ns, std::string *err)
{
    if (!file_) return false;
    // No later frame comes to end this one, so hold_ns is its delay.
    if (pending_) write_frame(*pending_, hold_ns);
    pending_.reset();
    if (frames_ == 0) {
        failed_ = true;
    } else {
        write(chunk("IEND", ""));
        std::string actl;
        put32(actl, static_cast<uint32_t>(frames_));
        put32(actl, 0);
        // The new acTL has the same 8 data bytes as the first, so it covers that chunk exactly,
        // with a fresh CRC, and leaves what follows untouched.
        if (!failed_ && std::fseek(file_, actl_at_, SEEK_SET) != 0) {
            failed_ = true;
            error_ = errno;
        }
        write(chunk("acTL", actl));
    }
    // Buffered bytes may reach the disk only at the close, so its failure counts too, unless an
    // earlier one is already kept.
    if (std::fclose(file_) != 0 && !failed_) {
        failed_ = true;
        error_ = errno;
    }
    file_ = nullptr;
    if (failed_) {
        if (err)
            *err = path_ + ": " +
                   (frames_ == 0 ? "no frame to write"
                    : error_     ? std::strerror(error_)
                                 : "the encoder failed");
        return false;
    }
    return true;
}

long PngAnimation::frames() const
{
    // The waiting frame counts as one, so replacing it at the same time leaves the number
    // unchanged.
    return frames_ + (pending_ ? 1 : 0);
}

}  // namespace vboard
