// Devices, ids, names and row bytes; the manager; rectangle arithmetic; GrMulDiv; timing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kel/gr/gr.h"
#include "kel/gr/gr_image.h"
#include "kel/gr/tests/gr_test_util.h"
#include "kel/init/kel_init.h"
#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"
#include "platform/gdi/gdi.h"

namespace {

// Disposes of every device so each test starts from an empty list.
void DisposeAll() {
    while (GrDevGet(GR_DEV_FIRST) != nullptr) GrDevDispose(GR_DEV_FIRST);
}

// Creates five devices without disposing of one in between, so that automatic ids can be compared
// with a simple count from GR_DEV_ID_BASE, and then frees one id to see it reused. The list has to
// be empty at the start, because a device left over from another test would shift the numbers.
TEST(GrDevices, CreationTableGivesIdsNamesRowBytesAndDepth) {
    grtest::TempRootSet();
    DisposeAll();
    struct Case {
        int w, h;
        std::uint16_t type;
        const char* name;
        std::int16_t rowBytes;
        int bits, colorKind, colors;
        const char* wantName;
    };
    // 1-bit rows are padded to 32 bits: 576 pixels need 72 bytes, 1 pixel still takes 4, and 33
    // pixels need 8 because one 32-bit word is too short. The 8-bit row of 10 pixels stays at 10
    // bytes. GR_COLOR_TRUE without the GDI flag gives a 1-bit bitmap but reports 0x7FFF colors.
    const Case cases[] = {
        {576, 10, GR_COLOR_MONO, nullptr, 72, 1, 0, 2, "GR_DEV-28672"},
        {1, 1, GR_COLOR_MONO, "tiny", 4, 1, 0, 2, "tiny"},
        {33, 2, GR_COLOR_TRUE, nullptr, 8, 1, 0, 0x7FFF, "GR_DEV-28674"},
        {10, 3, GR_COLOR_PAL8, nullptr, 10, 8, 1, 256, "GR_DEV-28675"},
        {640, 4, GR_COLOR_MONO, nullptr, 80, 1, 0, 2, "GR_DEV-28676"},
    };
    std::vector<std::uint16_t> ids;
    // The default name carries the id in decimal. The device named "tiny" uses up 28673 as well,
    // which is why the next default name ends in 28674.
    std::uint16_t want = GR_DEV_ID_BASE;
    for (const Case& c : cases) {
        std::uint16_t id = 0;
        ASSERT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(c.w), static_cast<std::int16_t>(c.h), c.type, 0, c.name, &id), 0);
        EXPECT_EQ(id, want++);
        TYgrDevBlk* d = GrDevGet(id);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, c.wantName);
        EXPECT_EQ(d->bitmap.rowBytes, c.rowBytes) << c.w;
        EXPECT_EQ(d->bitmap.bitsPixel, c.bits);
        EXPECT_EQ(d->bitmap.colorKind, c.colorKind);
        EXPECT_EQ(d->colorCount, c.colors);
        EXPECT_EQ(d->mark, GR_DEV_MARK);
        EXPECT_EQ(d->hRes, 328);
        EXPECT_TRUE(d->flags & GR_DEVF_OPEN);
        TYgrBitMap info{};
        EXPECT_EQ(GrDevInfoGet(id, &info), 0);
        // The description handed out refers to the device's own pixels, not to a copy of them.
        EXPECT_EQ(info.baseAddr, d->bitmap.baseAddr);
        EXPECT_EQ(info.bounds.right, c.w);
        // Fresh bitmaps are zeroed.
        for (int i = 0; i < c.rowBytes * c.h; ++i) { ASSERT_EQ(d->bitmap.baseAddr[i], 0); }
        ids.push_back(id);
    }
    // Newest first; 4095 is the head.
    EXPECT_EQ(GrDevGet(GR_DEV_FIRST), GrDevGet(ids.back()));
    // Disposing of the second and creating again reuses its id.
    EXPECT_EQ(GrDevDispose(ids[1]), 0);
    // After disposal the number resolves to nothing, and a second disposal reports the missing
    // device as an error.
    EXPECT_EQ(GrDevGet(ids[1]), nullptr);
    EXPECT_EQ(GrDevDispose(ids[1]), GR_ERR_NO_DEVICE);
    std::uint16_t again = 0;
    ASSERT_EQ(GrDevCreateSimple(8, 8, GR_COLOR_MONO, 0, nullptr, &again), 0);
    // Ids 28672 and 28674 to 28676 are still taken here, so getting 28673 back shows that an
    // automatic id fills a gap instead of following the highest number.
    EXPECT_EQ(again, ids[1]);
    DisposeAll();
    TYgrBitMap info{};
    EXPECT_EQ(GrDevInfoGet(GR_DEV_FIRST, &info), GR_ERR_NO_DEVICE);
}

// With GR_DEVF_ID the id argument is read as the wanted number. The devices of the table stay
// alive through the loop, so the order of the cases matters: the second 5 is refused because the
// first one still holds it. GR_DEV_FIRST is refused because lookups use that number for the head
// of the list.
TEST(GrDevices, ChosenIdsAreCheckedAndFirstDeviceIdRefused) {
    grtest::TempRootSet();
    DisposeAll();
    struct Case {
        std::uint16_t id;
        KelErr want;
    } cases[] = {{5, 0}, {5, GR_ERR_NO_DEVICE}, {GR_DEV_FIRST, GR_ERR_NO_DEVICE}, {0x7000, 0}};
    for (const Case& c : cases) {
        std::uint16_t id = c.id;
        EXPECT_EQ(GrDevCreateSimple(4, 4, GR_COLOR_MONO, GR_DEVF_ID, "chosen", &id), c.want) << c.id;
        // The id and the flag are looked at after a success; a refused creation has no device to
        // look up.
        if (c.want == 0) {
            EXPECT_EQ(id, c.id);
            EXPECT_TRUE(GrDevGet(id)->flags & GR_DEVF_ID);
        }
    }
    // An automatic id skips the taken 0x7000.
    std::uint16_t id = 0;
    ASSERT_EQ(GrDevCreateSimple(4, 4, GR_COLOR_MONO, 0, nullptr, &id), 0);
    EXPECT_EQ(id, 0x7001);
    DisposeAll();
}

// Runs once with no flag and once with GR_DEVF_CALLER_BITS, because passing a pointer is enough to
// make the bitmap the caller's. The vector is declared before the device and outlives it, as the
// device keeps the bare address.
TEST(GrDevices, CallerMemoryIsUsedAndNeverFreedByTheDevice) {
    grtest::TempRootSet();
    DisposeAll();
    // Memory of the caller (not from the pool): freeing it would be caught by the sanitizer.
    for (std::uint32_t flags : {0u, GR_DEVF_CALLER_BITS}) {
        // 64 pixels at 1 bit are 8 bytes a row, and 16 rows make 128 bytes.
        std::vector<std::uint8_t> mine(static_cast<std::size_t>(8 * 16), 0);
        std::uint16_t id = 0;
        ASSERT_EQ(GrDevCreate(64, 16, GR_COLOR_MONO, flags, nullptr, mine.data(), &id), 0);
        TYgrDevBlk* d = GrDevGet(id);
        EXPECT_EQ(d->bitmap.baseAddr, mine.data());
        EXPECT_FALSE(d->bitsOwned);
        TYgrPort port{};
        GrPortInit(d, &port);
        // Eight pixels on the top row are exactly the first byte, so a solid paint has to turn
        // mine[0] from 0 to 0xFF in the caller's own memory.
        TYgrRect r{0, 0, 8, 1};
        EXPECT_EQ(GrRectPaint(&port, &r), 0);
        EXPECT_EQ(mine[0], 0xFF);
        EXPECT_EQ(GrDevDispose(id), 0);
        EXPECT_EQ(mine[0], 0xFF);   // still the caller's
    }
    // Flag 0x20000 without memory: no bitmap, drawing reports it.
    std::uint16_t id = 0;
    // GrDevCreateSimple has no parameter for pixel memory. Creation still succeeds, and the lack
    // of a bitmap shows up at the first drawing call.
    ASSERT_EQ(GrDevCreateSimple(16, 4, GR_COLOR_MONO, GR_DEVF_CALLER_BITS, nullptr, &id), 0);
    TYgrPort port{};
    GrPortInit(GrDevGet(id), &port);
    EXPECT_EQ(GrRectPaint(&port, nullptr), GR_ERR_NO_BITMAP);
    EXPECT_EQ(GrRectPaint(nullptr, nullptr), GR_ERR_NULL_PORT);
    GrDevDispose(id);
}

// Pool 1 made managed over a local area for one test; heap mode again afterwards.
class ManagedPoolOne {
public:
    // The pool works directly inside area_, given as begin and end, so the vector must not be
    // resized while the object lives. The notification is installed after the list of files is
    // emptied, and not at all if the pool could not be set up.
    ManagedPoolOne() : area_(1 << 20) {
        ok_ = MemPoolInit(MEM_POOL_HU, area_.data(), area_.data() + area_.size()) == 0;
        Files().clear();
        if (ok_) MemNotifyFnSet(MEM_POOL_HU, &Notify);
    }
    // The body runs before area_ is destroyed, so the pool has left the area by the time the
    // vector releases it. Blocks taken from the pool must be given back before this point, or
    // their pointers dangle.
    ~ManagedPoolOne() {
        MemNotifyFnSet(MEM_POOL_HU, nullptr);
        MemPoolHeapSet(MEM_POOL_HU, 0);
    }
    bool ok() const { return ok_; }
    std::uint32_t used() const { return MemPoolGet(MEM_POOL_HU)->used; }
    bool Inside(const void* p) const {
        const auto* b = static_cast<const std::uint8_t*>(p);
        return b >= area_.data() && b < area_.data() + area_.size();
    }
    // Source files of the allocations since the last call (from the pool's notification).
    static std::vector<std::string>& Files() {
        // The list is static because Notify is a plain function pointer and gets no object to
        // store into. It therefore outlives one ManagedPoolOne, and whoever counts allocations has
        // to clear it first.
        static std::vector<std::string> files;
        return files;
    }
    // Frees are ignored. An allocation without a file name is stored as an empty string so that it
    // still counts.
    static void Notify(int alloc, void*, std::uint32_t, const char* file, int) {
        if (alloc != 0) Files().push_back(file != nullptr ? file : "");
    }

private:
    std::vector<std::uint8_t> area_;
    bool ok_ = false;
};

TEST(GrDevices, DeviceMemoryComesFromPoolOneAndGoesBackWhole) {
    grtest::TempRootSet();
    DisposeAll();
    ManagedPoolOne pool;
    ASSERT_TRUE(pool.ok());
    // Taken with the device list empty and the pool freshly set up; each case below must bring the
    // pool back to this figure.
    const std::uint32_t before = pool.used();
    const KelErr lastLog = LogLastCodeGet();
    struct Case {
        std::int16_t w, h;
        std::uint16_t type;
        std::uint32_t flags;
        bool callerBits;
        bool ownBits;  // the device allocates its bitmap
    };
    // The cases pair the kinds of bitmap ownership: allocated by the device, passed in with and
    // without the flag, absent although the flag is set, and a GDI surface. In the last two
    // neither the device nor the caller supplies pool or vector memory for the pixels.
    const Case cases[] = {
        {576, 40, GR_COLOR_MONO, 0, false, true},
        {10, 3, GR_COLOR_PAL8, 0, false, true},
        {64, 8, GR_COLOR_MONO, 0, true, false},
        {64, 8, GR_COLOR_MONO, GR_DEVF_CALLER_BITS, true, false},
        {16, 4, GR_COLOR_MONO, GR_DEVF_CALLER_BITS, false, false},
        {32, 8, GR_COLOR_TRUE, GR_DEVF_GDI, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " flags=0x" << std::hex << c.flags);
        // Sized for 1 bit a pixel, which is enough because the cases that pass this memory are
        // GR_COLOR_MONO: 64 x 8 needs 8 * 8 = 64 bytes.
        std::vector<std::uint8_t> mine(static_cast<std::size_t>(GrRowBytes(c.w, 1)) * c.h, 0);
        std::uint16_t id = 0;
        // Drops the allocations that drawing and saving made in the previous round, so that the
        // comparison below sees this creation alone.
        ManagedPoolOne::Files().clear();
        ASSERT_EQ(GrDevCreate(c.w, c.h, c.type, c.flags, nullptr, c.callerBits ? mine.data() : nullptr, &id), 0);
        // Record, native block and (when the device allocates it) the bitmap,
        // each recorded with the caller's position, not the wrapper's.
        EXPECT_EQ(ManagedPoolOne::Files(),
                  std::vector<std::string>(c.ownBits ? 3 : 2, "gr_dev.cpp"));
        TYgrDevBlk* d = GrDevGet(id);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(pool.Inside(d));
        EXPECT_TRUE(pool.Inside(d->native));
        // The pool carves blocks out of a plain byte area, so the alignment that the record needs
        // has to come from the pool itself.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(d->bitsOwned, c.ownBits);
        if (c.ownBits) {
            EXPECT_TRUE(pool.Inside(d->bitmap.baseAddr));
        } else if (c.callerBits) {
            EXPECT_EQ(d->bitmap.baseAddr, mine.data());
        }
        EXPECT_GT(pool.used(), before);
        // Scratch memory of drawing and dumping comes from the pool as well.
        TYgrPort port{};
        GrPortInit(d, &port);
        // The result is not checked because the case without a bitmap answers with an error here.
        GrRectPaint(&port, nullptr);
        if (d->bitmap.baseAddr != nullptr) {
            EXPECT_EQ(GrDevSave(id, nullptr, "pool.bmp", 0), 0);
        }
        EXPECT_EQ(GrDevDispose(id), 0);
        EXPECT_EQ(pool.used(), before);
    }
    // No block was handed to the pool that it did not give out.
    EXPECT_EQ(LogLastCodeGet(), lastLog);
    EXPECT_EQ(MemPoolGet(MEM_POOL_HU)->lastBadPtr, nullptr);
}

// Compares the TAS mutex count before GR starts, while it runs and after it exits. GR may still be
// running from an earlier test, so it is shut down first; otherwise p0 would already include its
// lock.
TEST(GrManager, LockIsATasMutexThatSurvivesATasRestart) {
    grtest::TempRootSet();
    DisposeAll();
    if (GrStarted()) { ASSERT_EQ(GrExit(), 0); }
    TasPool p0{}, p1{}, p2{};
    ASSERT_EQ(TasMpoolGet(&p0), 0);
    ASSERT_EQ(GrInit(), 0);
    ASSERT_EQ(TasMpoolGet(&p1), 0);
    EXPECT_EQ(p1.used, p0.used + 1);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_FONT), 0);  // GR starts the font manager
    // The lock counts its owner's calls: two starts need two ends, and a third end is an error.
    EXPECT_EQ(GrLockStart(), 0);
    EXPECT_EQ(GrLockStart(), 0);  // the owner may take it again
    EXPECT_EQ(GrLockEnd(), 0);
    EXPECT_EQ(GrLockEnd(), 0);
    EXPECT_NE(GrLockEnd(), 0);  // not held any more
    // Starting TAS again (as a later Kel start does) clears its mutex table:
    // GR goes on with a fresh lock.
    ASSERT_EQ(TasMinit(), 0);
    std::uint16_t a = 0, b = 0;
    ASSERT_EQ(GrDevCreateSimple(8, 8, GR_COLOR_MONO, 0, nullptr, &a), 0);
    ASSERT_EQ(GrDevCreateSimple(8, 8, GR_COLOR_MONO, 0, nullptr, &b), 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(GrDevFind(b), GrDevGet(GR_DEV_FIRST));
    // Device b is left in the list on purpose, so GrExit still has a device to deal with.
    EXPECT_EQ(GrDevDispose(a), 0);
    EXPECT_EQ(GrExit(), 0);
    ASSERT_EQ(TasMpoolGet(&p2), 0);
    // The count is 0 and not p0.used, because TasMinit emptied the table in between.
    EXPECT_EQ(p2.used, 0u);  // the lock went with GR's exit
    // Taking the lock does not start GR, unlike creating a device.
    EXPECT_EQ(GrLockStart(), GR_ERR_NOT_STARTED);
}

TEST(GrDevices, ExitHookAndWindowDeviceFailures) {
    grtest::TempRootSet();
    DisposeAll();
    // The hook is a plain function pointer, so the lambda cannot capture a local; a static is
    // reachable without capture. It is set to 0 again below for the case that the test runs more
    // than once in a process.
    static int hookCalls = 0;
    hookCalls = 0;
    GrDevExitHook = [](TYgrDevBlk*) { ++hookCalls; };
    std::uint16_t a = 0, b = 0;
    // Device a asks for the hook by flag and b does not, so disposing of both must count one call.
    ASSERT_EQ(GrDevCreateSimple(4, 4, GR_COLOR_MONO, GR_DEVF_EXIT_HOOK, nullptr, &a), 0);
    ASSERT_EQ(GrDevCreateSimple(4, 4, GR_COLOR_MONO, 0, nullptr, &b), 0);
    GrDevDispose(a);
    GrDevDispose(b);
    EXPECT_EQ(hookCalls, 1);
    // The hook is global and would otherwise stay installed for the tests that follow.
    GrDevExitHook = nullptr;

    // A window device that cannot get its surface fails with a code and leaves nothing behind.
    const int live = GdiLiveCount();
    // Makes three GDI steps fail in turn. Whichever one it is, the caller gets GR_ERR_DIB and no
    // half-built device stays in the list.
    for (GdiFail f : {GdiFail::CompatibleDc, GdiFail::CompatibleBitmap, GdiFail::DibSection}) {
        GdiFailSet(f, 0);
        std::uint16_t id = 0;
        EXPECT_EQ(GrDevCreateSimple(32, 8, GR_COLOR_TRUE, GR_DEVF_GDI, nullptr, &id), GR_ERR_DIB);
        EXPECT_EQ(GrDevGet(GR_DEV_FIRST), nullptr);
        GdiFailClear();
    }
    // An unchanged count shows that GDI objects made before the failing step were released again.
    EXPECT_EQ(GdiLiveCount(), live);
    std::uint16_t id = 0;
    ASSERT_EQ(GrDevCreateSimple(32, 8, GR_COLOR_TRUE, GR_DEVF_GDI, nullptr, &id), 0);
    // With GR_DEVF_GDI the same color type gives 32 bits a pixel, against 1 bit in the creation
    // table above.
    EXPECT_EQ(GrDevGet(id)->bitmap.bitsPixel, 32);
    GrDevDispose(id);
    EXPECT_EQ(GdiLiveCount(), live);
}

// The device is still alive when GrExit is called, so the empty list afterwards is the work of the
// exit. A repeated exit is an error rather than a no-op, while creating a device starts GR by
// itself.
TEST(GrManager, ExitDisposesDevicesAndSecondExitFails) {
    grtest::TempRootSet();
    ASSERT_EQ(GrInit(), 0);
    std::uint16_t id = 0;
    ASSERT_EQ(GrDevCreateSimple(8, 8, GR_COLOR_MONO, 0, nullptr, &id), 0);
    EXPECT_EQ(GrExit(), 0);
    EXPECT_EQ(GrDevGet(GR_DEV_FIRST), nullptr);
    EXPECT_EQ(GrExit(), GR_ERR_NOT_STARTED);
    // The next creation starts GR again.
    ASSERT_EQ(GrDevCreateSimple(8, 8, GR_COLOR_MONO, 0, nullptr, &id), 0);
    EXPECT_TRUE(GrStarted());
    GrDevDispose(id);
}

TEST(GrRects, ArithmeticTable) {
    TYgrRect r;
    // Corner (2, 3) with size 10 x 20 gives right 12 and bottom 23. The inset by 1 and 2 then
    // takes its amount off both sides, leaving (3, 5)-(11, 21), which is 8 x 16.
    GrRectSetSize(&r, 2, 3, 10, 20);
    EXPECT_EQ(r.right, 12);
    EXPECT_EQ(r.bottom, 23);
    GrRectInset(&r, 1, 2);
    std::int16_t w = 0, h = 0;
    GrRectSize(&r, &w, &h);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 16);

    // The position is the corner the box grows from, and the direction turns the box around it.
    // Size 3 x 5 at (10, 20) goes right and down for 0, left and down as 5 x 3 for 1, left and up
    // for 2, right and up as 5 x 3 for 3. Direction 7 is treated like 0.
    struct Rot {
        int dir;
        TYgrRect want;
    } rots[] = {{0, {10, 20, 13, 25}}, {1, {5, 20, 10, 23}}, {2, {7, 15, 10, 20}}, {3, {10, 17, 15, 20}}, {7, {10, 20, 13, 25}}};
    for (const Rot& c : rots) {
        GrRectFromPos(&r, static_cast<std::int16_t>(c.dir), 10, 20, 3, 5);
        EXPECT_EQ(std::memcmp(&r, &c.want, sizeof r), 0) << c.dir;
        TYgrRect r2;
        GrRectRotSet(&r2, static_cast<std::int16_t>(c.dir), 10, 20, 3, 5);
        EXPECT_EQ(std::memcmp(&r2, &c.want, sizeof r), 0);
    }

    // a and b share (5, 5)-(10, 10). c starts at x = 12, beyond a's right edge of 10, so a pair or
    // triple with both a and c is empty; the three-way call then leaves an all-zero rectangle.
    const TYgrRect a{0, 0, 10, 10}, b{5, 5, 20, 20}, c{12, 0, 30, 30};
    EXPECT_EQ(GrRectSect(&a, &b, &r), 0);
    EXPECT_EQ(r.left, 5);
    EXPECT_EQ(r.right, 10);
    EXPECT_EQ(GrRectIntersect(&a, &c, &r), GR_ERR_EMPTY);
    EXPECT_EQ(GrRectSect3(&r, &a, &b, &c), GR_ERR_EMPTY);
    EXPECT_EQ(r.left | r.top | r.right | r.bottom, 0);
    EXPECT_EQ(GrRectIntersect3(&r, &a, &b, &GR_RECT_UNLIMITED), 0);
    // Shares its right and bottom edges with a, which still counts as inside. GrRectInside answers
    // 0 for yes, while GrRectEmpty answers 1 for yes.
    const TYgrRect in{2, 2, 10, 10};
    EXPECT_EQ(GrRectInside(&in, &a), 0);
    EXPECT_EQ(GrRectInside(&b, &a), GR_ERR_EMPTY);
    // e1 has no width; e2 has its bottom (2) above its top (9). Both count as empty.
    const TYgrRect e1{3, 3, 3, 9}, e2{3, 9, 8, 2};
    EXPECT_EQ(GrRectEmpty(&e1), 1);
    EXPECT_EQ(GrRectEmpty(&e2), 1);
    EXPECT_EQ(GrRectEmpty(&a), 0);
}

struct Captured {
    std::vector<std::string> lines;
};

TEST(GrArith, MulDivAndTimeFormat) {
    // Division truncates toward zero: -7 * 1 / 2 gives -3, and 30000 / 7 gives 4285. A divisor of
    // 0 returns the value unchanged, so 5 stays 5.
    struct Case {
        int v, m, d, want;
    } cases[] = {{100, 3, 4, 75}, {-7, 1, 2, -3}, {5, 3, 0, 5}, {9, 7, 7, 9}, {1000, 30, 7, 4285}, {-100, 3, -4, 75}};
    for (const Case& c : cases) {
        EXPECT_EQ(GrMulDiv(static_cast<std::int16_t>(c.v), static_cast<std::int16_t>(c.m), static_cast<std::int16_t>(c.d)), c.want)
            << c.v << "*" << c.m << "/" << c.d;
    }
    // The value is cut down to the largest unit that fits, without rounding: 1500 ns prints as 1us
    // and 999999999 ns as 999ms. Numbers below a second are right-aligned to three places, seconds
    // to a wider field, and a blank follows the unit.
    struct Fmt {
        std::uint64_t ns;
        const char* want;
    } fmts[] = {{7, "  7ns "},       {999, "999ns "},      {1500, "  1us "},
                {2500000, "  2ms "}, {999999999, "999ms "}, {12000000000ull, "        12s "}};
    char text[48];
    for (const Fmt& f : fmts) {
        GrTimeFormat(f.ns, text, sizeof text);
        EXPECT_STREQ(text, f.want);
    }
    // Replaces the real clock for this scope, so the measured time is exactly what Advance adds.
    kov::ScopedManualClock clock;
    // The same variable holds the start time while the measurement runs and the elapsed time after
    // GrTimeStop.
    std::uint64_t t = 0;
    GrTimeStart(&t);
    clock->Advance(1234);
    GrTimeStop(&t);
    EXPECT_EQ(t, 1234u);
}

}  // namespace
