// Number texts, 64-bit arithmetic, CRC, memory helpers, bit sets, sorted
// lists, buffered streams and code pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kel/util/util.h"

namespace {

using i128 = __int128;

TEST(UtilNumbers, StrToLongAgainstAReferenceWithRangeChecks) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 5000; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(rng() % 8000000000ull) - 4000000000ll;
        const std::string text = (i % 3 == 0 ? " \t" : "") + std::to_string(v);
        std::int32_t out = 123;
        const KelErr e = UtilStrToLong(text.c_str(), &out);
        if (v < INT32_MIN || v > INT32_MAX) {
            EXPECT_EQ(e, UTIL_ERR_RANGE) << text;
            EXPECT_EQ(out, 0);
        } else {
            EXPECT_EQ(e, 0) << text;
            EXPECT_EQ(out, v);
        }
        std::uint32_t u = 5;
        const KelErr eu = UtilStrToULong(text.c_str(), &u);
        if (v < 0) {
            EXPECT_EQ(eu, UTIL_ERR_ARG);
        } else if (v > UINT32_MAX) {
            EXPECT_EQ(eu, UTIL_ERR_RANGE);
            EXPECT_EQ(u, 0u);
        } else {
            EXPECT_EQ(eu, 0);
            EXPECT_EQ(u, static_cast<std::uint64_t>(v));
        }
        char back[16];
        if (v >= INT32_MIN && v <= INT32_MAX) {
            UtilIntToStr(static_cast<std::int32_t>(v), back);
            EXPECT_EQ(std::string(back), std::to_string(v));
        }
    }
}

TEST(UtilNumbers, EdgeCases) {
    struct Case {
        const char* text;
        KelErr e;
        std::int32_t value;
    } longs[] = {{" -2147483648", 0, INT32_MIN}, {"2147483648", UTIL_ERR_RANGE, 0}, {"2147483647", 0, INT32_MAX},
                 {"12a", UTIL_ERR_ARG, 12}, {"-12a", UTIL_ERR_ARG, -12}, {"+5", 0, 5}, {"99999999999", UTIL_ERR_RANGE, 0},
                 {"", 0, 0}};
    for (const auto& c : longs) {
        std::int32_t v = 77;
        EXPECT_EQ(UtilStrToLong(c.text, &v), c.e) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    std::int16_t s = 1;
    EXPECT_EQ(UtilStrToShort("40000", &s), UTIL_ERR_RANGE);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(UtilStrToShort("-32768", &s), 0);
    EXPECT_EQ(s, -32768);
    struct UCase {
        const char* text;
        KelErr e;
        int value;
    } uchars[] = {{"255", 0, 255}, {"256", UTIL_ERR_RANGE, 0}, {"999", UTIL_ERR_RANGE, 0}, {"+7", 0, 7},
                  {"2555", UTIL_ERR_RANGE, 0}, {"1x", UTIL_ERR_ARG, 1}};
    for (const auto& c : uchars) {
        std::uint8_t v = 9;
        EXPECT_EQ(UtilStrToUChar(c.text, &v), c.e) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    std::uint32_t u = 1;
    EXPECT_EQ(UtilStrToULong("4294967296", &u), UTIL_ERR_RANGE);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(UtilStrToULong("4294967295", &u), 0);
    EXPECT_EQ(u, 4294967295u);
    char b[32];
    UtilIntToStr(0, b);
    EXPECT_STREQ(b, "0");
    UtilIntToStr(INT32_MIN, b);
    EXPECT_STREQ(b, "-2147483648");
    UtilUIntToStr(4294967295u, b);
    EXPECT_STREQ(b, "4294967295");
    UtilU64ToStr(0xFFFFFFFFu, 0xFFFFFFFFu, b);
    EXPECT_STREQ(b, "18446744073709551615");
    EXPECT_EQ(UtilSwap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(UtilSwap16(0x1122), 0x2211);
}

TEST(UtilCrc, Crc16KermitCheckValue) {
    EXPECT_EQ(UtilCrc16("123456789", 9), 0x2189);
    EXPECT_EQ(UtilCrc16("", 0), 0);
}

Ari64 A(std::int64_t v) { return Ari64Make(v); }

TEST(UtilAri, OperationsAgainstABigIntegerReference) {
    std::mt19937_64 rng(11);
    const std::int64_t specials[] = {0, 1, -1, 2, -2, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1,
                                     1ll << 32, 1ll << 31, -(1ll << 32), 7, -7};
    auto pick = [&](int i) -> std::int64_t {
        switch (i % 4) {
            case 0: return specials[rng() % std::size(specials)];
            case 1: return static_cast<std::int64_t>(rng());
            case 2: return static_cast<std::int32_t>(rng());
            default: return static_cast<std::int64_t>(rng() >> (rng() % 63));
        }
    };
    const i128 kMax = INT64_MAX;
    const i128 kMin = INT64_MIN;
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t x = pick(i), y = pick(i / 4 + 1);
        const Ari64 a = A(x), b = A(y);
        Ari64 r{}, q{}, m{};
        const i128 sum = static_cast<i128>(x) + y;
        EXPECT_EQ(AriAdd64(&a, &b, &r), (sum > kMax || sum < kMin) ? ARI_ERR_OVERFLOW : 0);
        if (sum <= kMax && sum >= kMin) { EXPECT_EQ(Ari64Value(r), static_cast<std::int64_t>(sum)); }
        const i128 diff = static_cast<i128>(x) - y;
        const bool subOver = diff > kMax || diff < kMin || y == INT64_MIN;
        EXPECT_EQ(AriSub64(&a, &b, &r), subOver ? ARI_ERR_OVERFLOW : 0);
        if (!subOver) { EXPECT_EQ(Ari64Value(r), static_cast<std::int64_t>(diff)); }
        const i128 prod = static_cast<i128>(x) * y;
        const bool mulOver = prod > kMax || prod < kMin || x == INT64_MIN || y == INT64_MIN;
        EXPECT_EQ(AriMul64(&a, &b, &r), mulOver ? ARI_ERR_OVERFLOW : 0);
        if (!mulOver) { EXPECT_EQ(Ari64Value(r), static_cast<std::int64_t>(prod)); }
        const KelErr de = AriDiv64(&a, &b, &q, &m);
        if (y == 0) {
            EXPECT_EQ(de, ARI_ERR_DIV0);
        } else if (x == INT64_MIN || y == INT64_MIN) {
            EXPECT_EQ(de, ARI_ERR_OVERFLOW);
        } else {
            ASSERT_EQ(de, 0);
            EXPECT_EQ(Ari64Value(q), x / y);
            const i128 ax = x < 0 ? -static_cast<i128>(x) : x;
            const i128 ay = y < 0 ? -static_cast<i128>(y) : y;
            EXPECT_EQ(Ari64Value(m), static_cast<std::int64_t>(ax % ay));
            EXPECT_EQ(AriMod64(&a, &b, &r), 0);
            EXPECT_EQ(Ari64Value(r), x % y);
        }
        const KelErr c = AriCmp64(&a, &b);
        EXPECT_EQ(c, x < y ? ARI_LESS : x > y ? ARI_GREATER : ARI_EQUAL);
        EXPECT_EQ(AriIsEqual64(&a, &b), x == y ? ARI_IS_EQUAL : 0);
        char text[24];
        EXPECT_EQ(Ari64ToStr(&a, text), 0);
        EXPECT_EQ(std::string(text), std::to_string(x));
    }
}

TEST(UtilAri, EdgeCases) {
    Ari64 a = A(INT64_MAX), one = A(1), r{}, q{}, m{};
    EXPECT_EQ(AriAdd64(&a, &one, &r), ARI_ERR_OVERFLOW);
    Ari64 m7 = A(-7), two = A(2);
    EXPECT_EQ(AriDiv64(&m7, &two, &q, &m), 0);
    EXPECT_EQ(Ari64Value(q), -3);
    EXPECT_EQ(Ari64Value(m), 1);
    EXPECT_EQ(AriMod64(&m7, &two, &r), 0);
    EXPECT_EQ(Ari64Value(r), -1);
    Ari64 p32 = A(1ll << 32), p31 = A(1ll << 31);
    EXPECT_EQ(AriMul64(&p32, &p31, &r), ARI_ERR_OVERFLOW);
    Ari64 mn = A(INT64_MIN);
    EXPECT_EQ(AriNeg64(&mn, &r), ARI_ERR_OVERFLOW);
    Ari64 five = A(5);
    EXPECT_EQ(AriNeg64(&five, &five), 0);  // result may alias the operand
    EXPECT_EQ(Ari64Value(five), -5);
    char t[24];
    Ari64ToStr(&mn, t);
    EXPECT_STREQ(t, "-9223372036854775808");
    Ari64 h = A(100);
    Ari64ToStr(&h, t);
    EXPECT_STREQ(t, "100");
    Ari64 z = A(0);
    Ari64ToStr(&z, t);
    EXPECT_STREQ(t, "0");
    EXPECT_EQ(AriQuot64(&one, &z, &q), ARI_ERR_DIV0);
}

TEST(UtilMemory, HelpersRefuseEmptyRequestsAndCompareBySignedDifference) {
    std::uint8_t a[4] = {1, 2, 3, 4};
    std::uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(UtilMemClr(0, a), UTIL_NOTHING);
    EXPECT_EQ(UtilMemSet(0, 1, a), UTIL_NOTHING);
    EXPECT_EQ(UtilMemCpy(0, a, b), UTIL_NOTHING);
    EXPECT_EQ(UtilMemCpy(4, a, a), UTIL_NOTHING);
    EXPECT_EQ(UtilMemCmp(4, a, b), 0);
    struct Case {
        std::uint8_t x, y;
        KelErr e;
    } cases[] = {{0x90, 0x10, UTIL_LESS}, {0x10, 0x90, UTIL_LESS}, {0x20, 0x10, UTIL_GREATER},
                 {0x10, 0x20, UTIL_LESS}, {0xFF, 0x00, UTIL_LESS}, {0x00, 0x81, UTIL_GREATER}};
    for (const auto& c : cases) {
        const std::uint8_t x[2] = {7, c.x};
        const std::uint8_t y[2] = {7, c.y};
        EXPECT_EQ(UtilMemCmp(2, x, y), c.e) << int(c.x) << " " << int(c.y);
    }
    EXPECT_EQ(UtilMemSet(4, 0xAB, a), 0);
    EXPECT_EQ(a[3], 0xAB);
    EXPECT_EQ(UtilMemClr(4, a), 0);
    EXPECT_EQ(a[0], 0);
}

TEST(UtilBitsTest, SetIterateClearAndRange) {
    UtilBits set{};
    ASSERT_EQ(UtilBitsCreate(&set, 10), 0);
    EXPECT_EQ(set.lowest, 9u);
    EXPECT_EQ(set.highest, 0u);
    std::uint32_t n = 0;
    EXPECT_EQ(UtilBitsFirst(&set, &n), UTIL_ERR_RANGE);
    EXPECT_EQ(UtilBitsSet(&set, 3), 0);
    EXPECT_EQ(UtilBitsSet(&set, 7), 0);
    EXPECT_EQ(UtilBitsSet(&set, 7), 0);
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.bits[0], 0x11);  // most significant bit first
    EXPECT_EQ(UtilBitsSet(&set, 10), UTIL_ERR_RANGE);
    EXPECT_EQ(UtilBitsFirst(&set, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(UtilBitsNext(&set, &n), 0);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(UtilBitsNext(&set, &n), UTIL_NOTHING);
    EXPECT_EQ(UtilBitsClear(&set, 3), 0);
    EXPECT_EQ(UtilBitsClear(&set, 3), 0);
    EXPECT_EQ(set.count, 1u);
    EXPECT_EQ(UtilBitsTest(&set, 7), 1);
    EXPECT_EQ(UtilBitsFree(&set), 0);
    EXPECT_EQ(UtilBitsFree(nullptr), UTIL_ERR_ARG);
    EXPECT_EQ(UtilBitsSet(nullptr, 1), UTIL_ERR_ARG);
}

KelErr CompareKey(void* user, const void* key, std::uint16_t element) {
    const auto* keys = static_cast<const int*>(user);  // element -> its key
    const int k = *static_cast<const int*>(key);
    if (element >= 100) return UTIL_ERR_ARG;
    if (keys[element] == k) return 0;
    return keys[element] > k ? UTIL_GREATER : UTIL_LESS;
}

TEST(UtilSortListTest, InsertFindRemoveKeepOrder) {
    int keys[100];
    for (int i = 0; i < 100; ++i) keys[i] = (i * 37) % 101;
    UtilSortList* list = nullptr;
    EXPECT_EQ(UtilSortListCreate(0x7FFF, CompareKey, keys, &list), UTIL_ERR_CAPACITY);
    ASSERT_EQ(UtilSortListCreate(5, CompareKey, keys, &list), 0);
    std::int32_t out = 0;
    for (std::uint16_t e : {4, 1, 9, 2, 7}) {
        EXPECT_EQ(UtilSortListInsert(list, &keys[e], e, &out), 0);
        EXPECT_EQ(out, -1);
    }
    for (int i = 1; i < list->count; ++i) EXPECT_LT(keys[list->items[i - 1]], keys[list->items[i]]);
    EXPECT_EQ(UtilSortListInsert(list, &keys[9], 9, &out), UTIL_PRESENT);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(UtilSortListInsert(list, &keys[3], 3, &out), UTIL_ERR_RANGE);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(UtilSortListFind(list, &keys[7], &out), 0);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(UtilSortListRemove(list, &keys[7], &out), 0);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(UtilSortListFind(list, &keys[7], &out), UTIL_NOT_FOUND);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(UtilSortListFree(list), 0);
}

struct Sink {
    std::string data;
    std::vector<std::uint32_t> calls;
    int failAfter = -1;
};

KelErr SinkWrite(void* user, const void* bytes, std::uint32_t count, std::uint32_t* written) {
    auto* s = static_cast<Sink*>(user);
    if (s->failAfter == 0) {
        *written = 0;
        return 7300 + 1;
    }
    if (s->failAfter > 0) --s->failAfter;
    s->data.append(static_cast<const char*>(bytes), count);
    s->calls.push_back(count);
    *written = count;
    return 0;
}

TEST(UtilBufTest, BuffersFlushesAndWritesLargeBlocksThrough) {
    Sink sink;
    UtilBuf buf{};
    ASSERT_EQ(UtilBufOpen(&buf, &sink, SinkWrite, "t", 8, 0), 0);
    EXPECT_EQ(UtilBufWrite(&buf, "abc", 3), 0);
    EXPECT_EQ(UtilBufWrite(&buf, "defg", 4), 0);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(UtilBufWrite(&buf, "hij", 3), 0);  // more than the free room: flush first
    EXPECT_EQ(sink.calls, (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(UtilBufWrite(&buf, "0123456789", 10), 0);  // more than the whole buffer: flush, then through
    EXPECT_EQ(sink.calls, (std::vector<std::uint32_t>{7, 3, 10}));
    EXPECT_EQ(UtilBufWrite(&buf, "z", 1), 0);
    EXPECT_EQ(UtilBufClose(&buf), 0);
    EXPECT_EQ(sink.data, "abcdefghij0123456789z");
    UtilBuf none{};
    ASSERT_EQ(UtilBufOpen(&none, nullptr, nullptr, "n", 0, 0), 0);
    EXPECT_EQ(UtilBufWrite(&none, "a", 1), UTIL_BUF_ERR_WRITE);
    EXPECT_EQ(UtilBufFlush(&none), UTIL_BUF_ERR_WRITE);
    Sink failing;
    failing.failAfter = 0;
    UtilBuf direct{};
    ASSERT_EQ(UtilBufOpen(&direct, &failing, SinkWrite, "d", 0, 0), 0);
    EXPECT_EQ(UtilBufWrite(&direct, "abc", 3), UTIL_BUF_ERR_WRITE);
    UtilBufClose(&direct);
}

TEST(UtilCodePages, TellingRowsFlagsAndRanges) {
    struct Case {
        std::uint8_t byte;
        int kind, page;
        KelErr e;
        char16_t v;
    } cases[] = {
        {0x41, 0, 0, 0, u'A'},      {0x93, 0, 0, 0, 0x20AC},    {0x90, 0, 0, 0, 0x231B},
        {0xA0, 0, 0, 0, 0x20A6},    {0xB1, 0, 0, 0, 0x20B9},    {0xB2, 0, 0, 0, 0x00BC},
        {0xB3, 0, 0, 0, 0x0153},    {0xB4, 0, 0, 0, 0x0152},    {0xBB, 0, 0, 0, 0x212E},
        {0xBC, 0, 0, 0, 0x221A},    {0xD7, 0, 0, 0, 0x01E6},    {0xF7, 0, 0, 0, 0x015E},
        {0xE4, 0, 0, 0, 0x00E4},    {0xA9, 0, 0, 0, 0x00A9},    {0x80, 0, 0, UTIL_ERR_NOCHAR, 0},
        {0x86, 0, 0, UTIL_ERR_NOCHAR, 0}, {0xB6, 0, 0, UTIL_ERR_NOCHAR, 0}, {0xDD, 0, 0, UTIL_ERR_NOCHAR, 0},
        {0xFD, 0, 0, UTIL_ERR_NOCHAR, 0}, {0xFF, 0, 0, UTIL_ERR_NOCHAR, 0}, {0x00, 0, 0, 0, 0},
        {0x80, 1, 0, 0, 0x2709},    {0xC0, 0, 1, 0, 0x0410},    {0xC7, 0, 5, 0, 0x0627},
        {0x41, 0, 9, UTIL_ERR_ARG, 0}, {0x41, 1, 5, UTIL_ERR_ARG, 0}, {0x41, 2, 0, UTIL_ERR_ARG, 0},
    };
    for (const auto& c : cases) {
        char16_t v = 0xEEEE;
        EXPECT_EQ(UtilKovToUni(c.byte, c.kind, c.page, &v), c.e) << std::hex << int(c.byte) << " " << c.kind << c.page;
        EXPECT_EQ(v, c.v) << std::hex << int(c.byte) << " " << c.kind << c.page;
    }
    for (int b = 0x85; b <= 0xBE; ++b) {
        char16_t v = 0;
        if (UtilKovToUni(static_cast<std::uint8_t>(b), 0, 0, &v) == 0 && v >= 0xE000) {
            EXPECT_LE(v, 0xE14C);
        }
    }
    char16_t v = 0;
    EXPECT_EQ(UtilKovToUniEx('1', 0, 0, &v, UTIL_DIGIT_ARABIC), 0);
    EXPECT_EQ(v, 0x0661);
    EXPECT_EQ(UtilKovToUniEx('1', 0, 0, &v, UTIL_DIGIT_PERSIAN), 0);
    EXPECT_EQ(v, 0x06F1);
    EXPECT_EQ(UtilDigitMap(0x06F3, UTIL_DIGIT_ASCII), u'3');
    EXPECT_EQ(UtilDigitMap(0x0663, UTIL_DIGIT_ASCII), u'3');
    EXPECT_EQ(UtilDigitMap(0x2013, UTIL_PUNCT_ASCII), u'-');
    EXPECT_EQ(UtilDigitMap(0x201C, UTIL_PUNCT_ASCII), u'"');
    EXPECT_EQ(UtilDigitMap(0x2032, UTIL_PUNCT_ASCII), u'\'');
    EXPECT_EQ(UtilDigitMap(0x2039, UTIL_PUNCT_ASCII), u'<');
    EXPECT_EQ(UtilDigitMap(0x203A, UTIL_PUNCT_ASCII), u'>');
}

}  // namespace
