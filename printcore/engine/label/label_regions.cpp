// The seven region shapes of region fields, in the Kel "RGN " format
// (big-endian 16-bit words): byte count, bounding box left, top, right,
// bottom, then bands (y from the box top, pairs of from/to columns, 0x7FFF),
// closed by 0x7FFF. Each band reaches down to the next band's y (the last to
// the box bottom). The shapes are built at compile time from their geometry.
#include <array>
#include <cstddef>
#include <cstdint>

#include "printcore/engine/label/label_bridge.h"

namespace labelregions {

constexpr int kEnd = 0x7FFF;

template <std::size_t Words>
struct Builder {
    std::array<int, Words> w{};
    std::size_t n = 0;
    constexpr void Put(int v) { w[n++] = v; }
    constexpr void Box(int l, int t, int r, int b) {
        Put(l);
        Put(t);
        Put(r);
        Put(b);
    }
    constexpr void Band(int y, int from, int to) {
        Put(y);
        Put(from);
        Put(to);
        Put(kEnd);
    }
    constexpr void Band2(int y, int from1, int to1, int from2, int to2) {
        Put(y);
        Put(from1);
        Put(to1);
        Put(from2);
        Put(to2);
        Put(kEnd);
    }
    constexpr void EmptyBand(int y) {
        Put(y);
        Put(kEnd);
    }
};

template <std::size_t Words>
constexpr std::array<std::uint8_t, 2 * Words + 2> ToBytes(const Builder<Words>& b) {
    std::array<std::uint8_t, 2 * Words + 2> out{};
    const int total = static_cast<int>(out.size());
    out[0] = static_cast<std::uint8_t>(total >> 8);
    out[1] = static_cast<std::uint8_t>(total & 0xFF);
    for (std::size_t i = 0; i < Words; ++i) {
        const auto v = static_cast<std::uint16_t>(b.w[i]);
        out[2 + 2 * i] = static_cast<std::uint8_t>(v >> 8);
        out[3 + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    }
    return out;
}

constexpr int ISqrt(int v) {
    int r = 0;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

constexpr int Abs(int v) { return v < 0 ? -v : v; }

// 1: a disk 48 dots across, 24 bands of two rows.
constexpr auto Disk() {
    Builder<103> b;
    b.Box(0, 0, 48, 48);
    for (int i = 0; i < 24; ++i) {
        const int d = 2 * i + 1 - 24;
        const int half = ISqrt(24 * 24 - d * d);
        b.Band(2 * i, 24 - half, 24 + half);
    }
    b.EmptyBand(48);
    b.Put(kEnd);
    return ToBytes(b);
}

// 2: a triangle pointing up, 48 x 36.
constexpr auto Triangle() {
    Builder<77> b;
    b.Box(0, 0, 48, 36);
    for (int i = 0; i < 18; ++i) {
        const int half = (i + 1) * 24 / 18;
        b.Band(2 * i, 24 - half, 24 + half);
    }
    b.Put(kEnd);
    return ToBytes(b);
}

// 3: a stepped pyramid of five steps, 48 x 40.
constexpr auto Steps() {
    Builder<25> b;
    b.Box(0, 0, 48, 40);
    for (int i = 0; i < 5; ++i) b.Band(8 * i, 4 * (4 - i), 48 - 4 * (4 - i));
    b.Put(kEnd);
    return ToBytes(b);
}

// 4: a diamond 50 x 50.
constexpr auto Diamond() {
    Builder<105> b;
    b.Box(0, 0, 50, 50);
    for (int i = 0; i < 25; ++i) {
        const int half = (12 - Abs(i - 12)) * 2 + 1;
        b.Band(2 * i, 25 - half, 25 + half);
    }
    b.Put(kEnd);
    return ToBytes(b);
}

// 5: a heart, 48 x 38: two lobes, then the body narrowing to its point.
constexpr auto Heart() {
    Builder<79> b;
    b.Box(0, 0, 48, 38);
    b.Band2(0, 8, 20, 28, 40);
    for (int j = 1; j <= 17; ++j) {
        const int k = j <= 4 ? 0 : j - 4;
        b.Band(4 + (j - 1) * 2, 2 + k * 21 / 13, 46 - k * 21 / 13);
    }
    b.Put(kEnd);
    return ToBytes(b);
}

// 6: a house with a door, 48 x 68.
constexpr auto House() {
    Builder<119> b;
    b.Box(0, 0, 48, 68);
    for (int i = 0; i < 20; ++i) {
        const int half = (i + 1) * 24 / 20;
        b.Band(2 * i, 24 - half, 24 + half);
    }
    for (int m = 0; m < 5; ++m) b.Band(40 + 4 * m, 4, 44);
    b.Band2(60, 4, 20, 28, 44);
    b.Band2(64, 4, 20, 28, 44);
    b.EmptyBand(68);
    b.Put(kEnd);
    return ToBytes(b);
}

// 7: a small triangle pointing right, 24 x 20.
constexpr auto Play() {
    Builder<25> b;
    b.Box(0, 0, 24, 20);
    for (int i = 0; i < 5; ++i) b.Band(4 * i, 0, 8 * (3 - Abs(i - 2)));
    b.Put(kEnd);
    return ToBytes(b);
}

constexpr auto kDisk = Disk();
constexpr auto kTriangle = Triangle();
constexpr auto kSteps = Steps();
constexpr auto kDiamond = Diamond();
constexpr auto kHeart = Heart();
constexpr auto kHouse = House();
constexpr auto kPlay = Play();
static_assert(kDisk.size() == 208 && kTriangle.size() == 156 && kSteps.size() == 52 && kDiamond.size() == 212 &&
                  kHeart.size() == 160 && kHouse.size() == 240 && kPlay.size() == 52,
              "the sizes of the seven region shapes");

struct Shape {
    const std::uint8_t* data;
    std::size_t size;
};
constexpr Shape kShapes[7] = {{kDisk.data(), kDisk.size()},         {kTriangle.data(), kTriangle.size()},
                              {kSteps.data(), kSteps.size()},       {kDiamond.data(), kDiamond.size()},
                              {kHeart.data(), kHeart.size()},       {kHouse.data(), kHouse.size()},
                              {kPlay.data(), kPlay.size()}};

}  // namespace labelregions

const std::uint8_t* PrintcoreRegionShape(std::int32_t number, std::size_t* size) {
    if (number < 1 || number > 7) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    const auto& s = labelregions::kShapes[number - 1];
    if (size != nullptr) *size = s.size;
    return s.data;
}
