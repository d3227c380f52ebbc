/*
 * Decodes base64 text into bytes and computes MD5 digests over byte buffers, keeping running state
 * only in the reader and in the context the caller passes. Base64Decode pulls characters through
 * Base64Reader in groups of four, and Base64DecodeQuad turns each group into bytes until a short
 * group ends the run. For MD5, Md5Init comes first, Md5Update may follow with pieces of any size,
 * and Md5Final closes the message by calling Md5Update for the padding and then clears the
 * context. Md5Digest runs that sequence over one buffer and returns hex text.
 */
#include "printcore/engine/xmllabel/xml_codec.h"

#include <array>
#include <cstring>

namespace xmlcodec {

// 6-bit value of each byte in the base64 alphabet; -1 outside it.
constexpr std::array<std::int8_t, 256> MakeBase64Values() {
    std::array<std::int8_t, 256> v{};
    // Zero is the value of 'A', so bytes outside the alphabet need -1 to be told apart from it.
    for (auto& x : v) x = -1;
    for (int i = 0; i < 26; ++i) {
        v[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(i);
        v[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(52 + i);
    v[static_cast<std::size_t>('+')] = 62;
    v[static_cast<std::size_t>('/')] = 63;
    return v;
}
constexpr std::array<std::int8_t, 256> kBase64Values = MakeBase64Values();

// The cast keeps the index within 0 to 255; where char is signed, bytes above 127 would index
// before the table.
std::int8_t Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// Reads the text's decodable characters ("=" and the alphabet) one by one;
// after the text it answers "=", as if "====" followed the text.
class Base64Reader {
public:
    explicit Base64Reader(const char* text) : at_(text) {}
    char Next() {
        while (*at_ != 0) {
            const char c = *at_++;
            if (c == '=' || Base64Value(c) >= 0) return c;
        }
        // at_ stays on the zero byte, so further calls keep answering "=" and an unpadded last
        // group is filled up.
        return '=';
    }

private:
    const char* at_;
};

// The MD5 round constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left rotations of the four rounds, four per round.
constexpr int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, because a shift by 32 is undefined; the shift table holds 4 to 23.
constexpr std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembled from single bytes, so neither the host's byte order nor the alignment of p matters.
std::uint32_t LoadLittleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void StoreLittleEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace xmlcodec

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------
std::int32_t Base64DecodeQuad(const char quad[4], std::uint8_t out[3]) {
    std::uint32_t value = 0;
    std::int32_t count = 3;
    bool dataSeen = false;  // a character of the alphabet after this position
    std::uint32_t sextets[4] = {0, 0, 0, 0};
    // Walks backwards so that dataSeen can tell trailing "=" from one in front of a letter. "TWE="
    // gives count 2 and the sextets 19, 22, 4, 0, which pack into the bytes 0x4D 0x61.
    for (int i = 3; i >= 0; --i) {
        const std::int8_t v = xmlcodec::Base64Value(quad[i]);
        if (v >= 0) {
            sextets[i] = static_cast<std::uint32_t>(v);
            dataSeen = true;
        } else if (quad[i] == '=' && !dataSeen) {
            --count;
        } else {
            return 0;
        }
    }
    // A single letter carries only 6 bits, less than a byte: "T===" arrives here with count 0, and
    // "====" with -1.
    if (count <= 0) return 0;
    value = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
    for (std::int32_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(value >> (16 - 8 * i));
    return count;
}

std::int32_t Base64Decode(const char* text, std::uint8_t* buffer, std::int32_t room) {
    if (text == nullptr || buffer == nullptr || room < 0) return -1;
    xmlcodec::Base64Reader reader(text);
    std::int32_t written = 0;
    for (;;) {
        // A braced list is evaluated left to right, so the four reads keep the order of the text.
        const char quad[4] = {reader.Next(), reader.Next(), reader.Next(), reader.Next()};
        std::uint8_t bytes[3];
        const std::int32_t n = Base64DecodeQuad(quad, bytes);
        // written stays at or below room, so this subtraction cannot overflow.
        if (n > room - written) return -1;
        std::memcpy(buffer + written, bytes, static_cast<std::size_t>(n));
        written += n;
        // A text that ends on a full group, such as "TWFu", gets "====" from the reader next,
        // which yields 0 bytes and ends the loop.
        if (n != 3) return written;
    }
}

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------
void Md5Init(Md5Context& context) {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.bitCount = 0;
    std::memset(context.block, 0, sizeof context.block);
}

void Md5Transform(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = xmlcodec::LoadLittleEndian32(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        std::uint32_t f = 0;
        int g = 0;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                // The message words are taken in a different order in each round; here i = 16, 17,
                // 18 read words 1, 6, 11.
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
                break;
        }
        // Computed before the registers move, since a is overwritten next. The unsigned sum wraps
        // modulo 2^32, as MD5 requires.
        const std::uint32_t sum = a + f + xmlcodec::kMd5Sines[i] + x[g];
        a = d;
        d = c;
        c = b;
        b += xmlcodec::RotateLeft(sum, xmlcodec::kMd5Shifts[round][i & 3]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5Update(Md5Context& context, const std::uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) return;
    // The fill level of the block is derived from bitCount, so it must be read before the count is
    // raised. With 10 bytes held and 100 arriving, 54 complete the block and 46 are left waiting.
    std::size_t used = static_cast<std::size_t>((context.bitCount / 8) % 64);
    context.bitCount += static_cast<std::uint64_t>(count) * 8;
    if (used != 0) {
        const std::size_t take = count < 64 - used ? count : 64 - used;
        std::memcpy(context.block + used, bytes, take);
        bytes += take;
        count -= take;
        used += take;
        if (used < 64) return;
        Md5Transform(context.state, context.block);
    }
    for (; count >= 64; bytes += 64, count -= 64) Md5Transform(context.state, bytes);
    // Any held bytes were transformed above, so the rest starts at the front of the block.
    if (count != 0) std::memcpy(context.block, bytes, count);
}

void Md5Final(Md5Context& context, std::uint8_t digest[16]) {
    // Saved first, because the padding passes through Md5Update and raises bitCount too.
    const std::uint64_t bits = context.bitCount;
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // A one bit, zeros up to 56 bytes modulo 64, then the length in bits.
    static constexpr std::uint8_t kPadding[64] = {0x80};
    const std::size_t used = static_cast<std::size_t>((bits / 8) % 64);
    // The 8 length bytes must end a block. With 3 bytes used, 53 of padding reach 56; with 60
    // used, 60 more reach 120 and a second block is needed. The largest case, 56 used, takes all
    // 64 padding bytes.
    Md5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    Md5Update(context, length, sizeof length);
    for (int i = 0; i < 4; ++i) xmlcodec::StoreLittleEndian32(digest + 4 * i, context.state[i]);
    // The context needs Md5Init before it can take another message.
    std::memset(&context, 0, sizeof context);
}

std::string Md5DigestToHex(const std::uint8_t digest[16]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[static_cast<std::size_t>(2 * i)] = kHex[digest[i] >> 4];
        out[static_cast<std::size_t>(2 * i + 1)] = kHex[digest[i] & 15];
    }
    return out;
}

std::string Md5Digest(const std::uint8_t* bytes, std::size_t count) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, bytes, count);
    std::uint8_t digest[16];
    Md5Final(context, digest);
    return Md5DigestToHex(digest);
}
