// The exports that are not built yet must fail clearly, never pretend success.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <vector>

#include "printcore/engine/printcore_exports.h"

namespace {

struct RefusedCall {
    const char* name;
    std::function<int32_t(uint32_t*, CQnString&)> call;
};

TEST(PrintcoreUnavailableExports, AnswerIllegalWithTheReason) {
    const std::vector<RefusedCall> calls = {
        {"Open", [](uint32_t* h, CQnString& e) { return PrintcoreOpen("1", h, e); }},
        {"Claim", [](uint32_t* h, CQnString& e) { return PrintcoreClaim(h, 1000, e); }},
        {"PrintNormal",
         [](uint32_t* h, CQnString& e) {
             int32_t ext = 0;
             return PrintcorePrintNormal(h, "abc", 0, &ext, e);
         }},
        {"DirectIO",
         [](uint32_t* h, CQnString& e) {
             int32_t id = 37, data = 1;
             CQnString s;
             return PrintcoreDirectIO(h, &id, &data, s, e);
         }},
        {"FeedAndCutPaper", [](uint32_t* h, CQnString& e) { return PrintcoreFeedAndCutPaper(h, 100, 0, e); }},
        {"ValidateEscString",
         [](uint32_t* h, CQnString& e) { return PrintcoreValidateEscString(h, "x", 0, e) ? 0 : 106; }},
    };
    for (const auto& c : calls) {
        uint32_t handle = 1;
        CQnString text;
        EXPECT_EQ(c.call(&handle, text), 106) << c.name;
        EXPECT_STREQ(text.GetText(), "not available in this build") << c.name;
    }
}

TEST(PrintcoreUnavailableExports, FlagOutputsAreNeverLeftTrue) {
    uint32_t handle = 1;
    CQnString text;
    bool enabled = true, claimed = true;
    EXPECT_NE(PrintcoreGetDeviceEnabled(&handle, enabled, text), 0);
    EXPECT_NE(PrintcoreGetClaimed(&handle, claimed, text), 0);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(claimed);
}

TEST(PrintcoreEnumPrinters, WithoutPrintersZeroesTheBufferAndListsNone) {
    std::vector<uint8_t> buffer(130, 0xAA);
    EXPECT_EQ(PrintcoreEnumPrinters(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0);
}

TEST(PrintcoreGetMsSinceBoot, FollowsTheBootClock) {
    timespec before{}, after{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    const uint64_t ms = PrintcoreGetMsSinceBoot();
    clock_gettime(CLOCK_BOOTTIME, &after);
    const uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
    const uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
    EXPECT_GE(ms, lo);
    EXPECT_LE(ms, hi);
}

}  // namespace
