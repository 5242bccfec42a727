// Reads an animated PNG as the board writes it (8-bit palette, no interlace,
// filter 0 on every row), for tests: the chunks in order, each frame's
// control data, and every frame composed onto the canvas as a decoder
// shows it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace apng {

// Big-endian, as PNG stores its integers. Each byte goes through uint8_t first, since a signed
// char of 0x80 or more would otherwise extend its sign over the higher bytes. The caller must keep
// the four bytes inside the string.
inline uint32_t be32(const std::string &s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
inline uint16_t be16(const std::string &s, size_t at)
{
    return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// The four-letter type and the payload alone; length and CRC are checked and dropped while
// reading.
struct Chunk {
    std::string type, data;
};

struct Frame {
    uint32_t sequence = 0, width = 0, height = 0, x = 0, y = 0;
    uint16_t delay_num = 0, delay_den = 0;
    uint8_t dispose = 0, blend = 0;
    // Joined from all of the frame's data chunks, without the sequence numbers that fdAT puts in
    // front.
    std::string packed;  // the frame's zlib stream
    double delay_ms() const
    {
        // A denominator of 0 counts as 100, as the APNG format defines it: 5/0 is 50 ms, while 1/4
        // is 250 ms.
        return delay_den ? 1000.0 * delay_num / delay_den : 10.0 * delay_num;
    }
};

struct File {
    std::vector<Chunk> chunks;
    uint32_t width = 0, height = 0;
    uint32_t num_frames = 0, num_plays = 0;
    std::string palette;                  // PLTE: r, g, b per entry
    std::vector<Frame> frames;            // fcTL order
    std::vector<uint32_t> data_sequence;  // fdAT sequence numbers, in order
};

// Throws std::runtime_error on anything that is not a well-formed APNG.
inline File Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file shorter than the signature compares unequal and is refused here too.
    if (s.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0)
        throw std::runtime_error("no PNG signature");
    File f;
    for (size_t at = 8; at < s.size();) {
        // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no
        // payload.
        if (at + 12 > s.size()) throw std::runtime_error("chunk cut short");
        const uint32_t len = be32(s, at);
        if (at + 12 + len > s.size()) throw std::runtime_error("chunk longer than the file");
        // Starts at the type, not the payload, because the PNG CRC covers both but not the length
        // field.
        const std::string body = s.substr(at + 4, 4 + len);
        if (crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size())) !=
            be32(s, at + 8 + len))
            throw std::runtime_error("bad CRC in " + body.substr(0, 4));
        f.chunks.push_back({body.substr(0, 4), body.substr(4)});
        // A chunk with 13 bytes of payload moves the position on by 25.
        at += 12 + len;
    }
    // The second pass interprets the chunks in file order, which ties image data to the fcTL
    // before it. Types not handled here are ignored but stay in the chunk list.
    for (const Chunk &c : f.chunks) {
        if (c.type == "IHDR") {
            f.width = be32(c.data, 0);
            f.height = be32(c.data, 4);
            // Bit depth 8, colour type 3 (palette), then compression, filter and interlace methods
            // 0. The explicit length 5 is needed because the literal holds NUL bytes.
            if (c.data.substr(8, 5) != std::string("\x08\x03\x00\x00\x00", 5))
                throw std::runtime_error("not 8-bit palette");
        } else if (c.type == "PLTE") {
            f.palette = c.data;
        } else if (c.type == "acTL") {
            f.num_frames = be32(c.data, 0);
            f.num_plays = be32(c.data, 4);
        } else if (c.type == "fcTL") {
            Frame fr;
            fr.sequence = be32(c.data, 0);
            fr.width = be32(c.data, 4);
            fr.height = be32(c.data, 8);
            fr.x = be32(c.data, 12);
            fr.y = be32(c.data, 16);
            fr.delay_num = be16(c.data, 20);
            fr.delay_den = be16(c.data, 22);
            fr.dispose = uint8_t(c.data[24]);
            fr.blend = uint8_t(c.data[25]);
            f.frames.push_back(fr);
        } else if (c.type == "IDAT" || c.type == "fdAT") {
            // Data belongs to the most recent fcTL, so a default image that is not itself a frame
            // of the animation is refused.
            if (f.frames.empty()) throw std::runtime_error(c.type + " before any fcTL");
            if (c.type == "fdAT") f.data_sequence.push_back(be32(c.data, 0));
            // A frame's stream may be split over several chunks; the pieces are joined in order
            // and inflated as one.
            f.frames.back().packed += c.type == "fdAT" ? c.data.substr(4) : c.data;
        }
    }
    return f;
}

// Every frame composed: palette indices of the whole canvas after it.
inline std::vector<std::vector<uint8_t>> Compose(const File &f)
{
    std::vector<std::vector<uint8_t>> out;
    // Kept across the loop, so a frame smaller than the canvas changes only its own rectangle and
    // the rest shows the frames before it.
    std::vector<uint8_t> canvas(size_t(f.width) * f.height, 0);
    for (const Frame &fr : f.frames) {
        if (fr.x + fr.width > f.width || fr.y + fr.height > f.height)
            throw std::runtime_error("frame outside the canvas");
        // Each row carries one filter byte ahead of its pixels: a 128 by 32 frame inflates to 129
        // * 32 = 4128 bytes.
        std::string raw(size_t(fr.width + 1) * fr.height, '\0');
        uLongf len = uLongf(raw.size());
        // The length goes in as the room available and comes back as the bytes produced. Too much
        // data fails the call; too little is caught by comparing the length.
        if (uncompress(reinterpret_cast<Bytef *>(raw.data()), &len,
                       reinterpret_cast<const Bytef *>(fr.packed.data()),
                       uLong(fr.packed.size())) != Z_OK ||
            len != raw.size())
            throw std::runtime_error("frame data does not inflate to its rows");
        for (uint32_t y = 0; y < fr.height; ++y) {
            const size_t row = size_t(y) * (fr.width + 1);
            // With filter 0 the row's bytes are the palette indices themselves, so they can be
            // copied without undoing a prediction.
            if (raw[row] != 0) throw std::runtime_error("a row filter other than none");
            for (uint32_t x = 0; x < fr.width; ++x)
                canvas[size_t(fr.y + y) * f.width + fr.x + x] = uint8_t(raw[row + 1 + x]);
        }
        // Stores a copy, so that later frames do not alter the pictures already returned.
        out.push_back(canvas);
    }
    return out;
}

}  // namespace apng
