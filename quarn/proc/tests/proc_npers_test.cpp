// The npers store over a heap in a plain memory block (the shared table's
// logic and layout), and its private table.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_npers.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_trace_hook.h"

namespace {

constexpr int kMode = PROC_VHEAP_ACCESS_LOCAL;

// Runs the store over a 100 KiB vector in place of a shared segment, so tests can read and damage
// the raw bytes. The store works on this memory while it is attached, which is why TearDown
// detaches it before the vector goes away.
class NPersStore : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_.assign(100 * 1024, 0);
        heap_.size = std::uint32_t(bytes_.size());
        heap_.base = bytes_.data();
        // The 1 asks for the heap to be formatted, which sets up the empty slot block.
        ASSERT_EQ(ProcNPersAttachHeap(&heap_, 1), 0);
        // Taken right after formatting, these figures are the baseline: a test that has removed
        // all it stored must get back to the same used blocks and free size.
        ASSERT_EQ(ProcVHeapMemStat(&formatted_, &heap_), 0);
    }
    void TearDown() override { ProcNPersAttachHeap(nullptr, 0); }

    // Reads the head of chain k. The heads lie 400 bytes apart from heap offset 12, so chain 1 is
    // at 412 and chain 2 at 812; 0 means an empty chain.
    std::uint32_t Slot(std::uint32_t k) const { return ProcHeapGetLe32(bytes_.data() + 12 + k * 400); }
    std::uint32_t Word(std::uint32_t off) const { return ProcHeapGetLe32(bytes_.data() + off); }
    // Lists module 5100 / prefix: every returned name and value.
    std::vector<std::pair<std::string, std::string>> List(const char* prefix) {
        std::vector<std::pair<std::string, std::string>> out;
        // The buffer is both input and output: it starts empty to get the first entry, and
        // afterwards the name left in it tells the next call where to go on. Clearing it inside
        // the loop would return the first entry over and over.
        char buf[128] = "";
        // The bound stops a listing that never reaches its end, so such an error shows up as wrong
        // results and not as a hang.
        for (int guard = 0; guard < 100; ++guard) {
            KelErr e = ProcNPersGetNext(5100, prefix, "", 0, buf, sizeof buf, 1, 0);
            if (e == PROC_NPERS_NOT_FOUND) break;
            EXPECT_EQ(e, 0);
            if (e != 0) break;
            // Name and value stand one after the other, each with its NUL: for "a" and "v1" the
            // buffer holds a, NUL, v, 1, NUL, and the value starts at buf + 2.
            out.emplace_back(buf, buf + std::strlen(buf) + 1);
            out.back().second = std::string(buf + std::strlen(buf) + 1);
        }
        return out;
    }

    std::vector<std::uint8_t> bytes_;
    ProcVHeap heap_;
    ProcVHeapStat formatted_;
};

TEST(ProcNPersHashTest, KnownValuesAndChains) {
    struct Case {
        const char* key;
        std::uint32_t hash;
        std::uint32_t chain;
    };
    const Case cases[] = {
        {"abc", 4171, 1},
        {"", 0, 0},
        {"0x00000033TRACEBUFFER:a", 956647871, 1},
        {"0x00000033TRACEBUFFER:b", 956647872, 2},
        {"\xe4", 1073741796, 1},  // bytes above 127 count as negative
        {"0x00000007Korvane_KEL_Proc_Stacks_a_much_longer_key", 586699024, 4},
        {"ZZZZZZZZZZZZ", 920350525, 0},
    };
    for (const Case& c : cases) {
        // The value for "\xe4" shows the arithmetic: as a signed char it is -28, and kept in 30
        // bits that is 1073741824 - 28 = 1073741796. Reading the byte as unsigned would put such
        // keys on other chains.
        EXPECT_EQ(ProcNPersHash(c.key), c.hash) << c.key;
        EXPECT_EQ(ProcNPersHash(c.key) % 5, c.chain) << c.key;
    }
}

TEST_F(NPersStore, PutWritesTheEntryLayoutAtTheHeadOfItsChain) {
    // "0x00000033TRACEBUFFER:a" hashes to chain 1: slot 100, heap offset 412.
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "a", "v1", 1), 0);
    EXPECT_EQ(Slot(0), 0u);
    EXPECT_EQ(Slot(2), 0u);
    const std::uint32_t entry = Slot(1);
    ASSERT_NE(entry, 0u);
    EXPECT_EQ(Word(entry + 0), 0u);  // next
    EXPECT_EQ(Word(entry + 4), 0u);  // previous
    const std::uint32_t key = Word(entry + 8);
    // Ten characters of module number, twelve of prefix and one of name make 23, and the stored
    // length counts the NUL as well.
    EXPECT_EQ(ProcHeapGetLe16(bytes_.data() + entry + 12), 24u);  // "0x00000033TRACEBUFFER:a" + NUL
    EXPECT_EQ(ProcHeapGetLe16(bytes_.data() + entry + 14), 1u);
    const std::uint32_t value = Word(entry + 16);
    EXPECT_EQ(ProcHeapGetLe16(bytes_.data() + entry + 20), 3u);
    // The key starts with the module number divided by 100 in eight hex digits: 5100 gives 51,
    // which is 0x33. In the same way 4700 gives 0x2f and 100 gives 1 in the tests below.
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes_.data() + key), "0x00000033TRACEBUFFER:a");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes_.data() + value), "v1");

    // "...f" hashes to chain 1 too: the newer entry goes in front.
    ASSERT_EQ(ProcNPersHash("0x00000033TRACEBUFFER:f") % 5, 1u);
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "f", "", 1), 0);
    const std::uint32_t head = Slot(1);
    EXPECT_NE(head, entry);
    // The chain is linked both ways, so a put at the head has to set three links: the slot, the
    // new entry's next and the old head's previous.
    EXPECT_EQ(Word(head + 0), entry);
    EXPECT_EQ(Word(head + 4), 0u);
    EXPECT_EQ(Word(entry + 4), head);
}

TEST_F(NPersStore, PuttingAKeyAgainKeepsOneEntryWithTheNewValue) {
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "a", "first", 1), 0);
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "a", "second", 1), 0);
    auto listed = List("TRACEBUFFER:");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "a");
    EXPECT_EQ(listed[0].second, "second");
    ASSERT_EQ(ProcNPersDelete(5100, "TRACEBUFFER:", "a", 1), 0);
    ProcVHeapStat st;
    ASSERT_EQ(ProcVHeapMemStat(&st, &heap_), 0);
    // Equal figures mean that the replaced value was freed too, along with the entry, key and
    // value that the delete removed.
    EXPECT_EQ(st.usedBlocks, formatted_.usedBlocks);  // nothing of the first put is left
    EXPECT_EQ(st.freeSize, formatted_.freeSize);
}

TEST_F(NPersStore, ListingGivesNamesInSlotOrderThenNotFound) {
    // Stored as b, then a, to show that the listing follows the chains and not the order of the
    // puts. The other prefix and the other module must not appear.
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "b", "", 1), 0);
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "a", "", 1), 0);
    ASSERT_EQ(ProcNPersPut(5100, "OTHER:", "x", "", 1), 0);
    ASSERT_EQ(ProcNPersPut(4700, "TRACEBUFFER:", "c", "", 1), 0);
    auto listed = List("TRACEBUFFER:");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "a");  // chain 1 before chain 2
    EXPECT_EQ(listed[1].first, "b");
    // Listing only works on the shared table.
    char buf[64] = "";
    EXPECT_EQ(ProcNPersGetNext(5100, "TRACEBUFFER:", "", 0, buf, sizeof buf, 0, 0), PROC_NPERS_ERR);
}

TEST_F(NPersStore, ListingEndsWhenOneNameBeginsAnother) {
    // The previous name has to be found again as a whole. If "1" also matched "10" or "12", the
    // listing would go on from the wrong entry and could repeat or skip names.
    for (const char* n : {"1", "10", "11", "12", "2"}) { ASSERT_EQ(ProcNPersPut(5100, "N:", n, "", 1), 0); }
    auto listed = List("N:");
    std::vector<std::string> names;
    for (auto& e : listed) names.push_back(e.first);
    // The order depends on the hash chains and does not matter here, so the names are sorted
    // before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1", "10", "11", "12", "2"}));
}

TEST_F(NPersStore, ValuesThatDoNotFitTheBufferAreRefused) {
    ASSERT_EQ(ProcNPersPut(5100, "P:", "name", "0123456789", 1), 0);
    struct Case {
        std::uint32_t capacity;
        KelErr expected;
    };
    // "name" + NUL + "0123456789" + NUL = 16 bytes.
    for (const Case& c : {Case{16, 0}, Case{15, PROC_NPERS_ERR}, Case{5, PROC_NPERS_ERR}, Case{64, 0}}) {
        std::vector<char> buf(c.capacity, '\0');
        EXPECT_EQ(ProcNPersGetNext(5100, "P:", "", 0, buf.data(), c.capacity, 1, 0), c.expected) << c.capacity;
        if (c.expected == 0) {
            EXPECT_STREQ(buf.data(), "name");
            EXPECT_STREQ(buf.data() + 5, "0123456789");
        }
    }
}

TEST_F(NPersStore, FindWalksSlotsAndSkipsPastTheGivenKey) {
    ASSERT_EQ(ProcNPersPut(5100, "T:", "a", "", 1), 0);
    ASSERT_EQ(ProcNPersPut(5100, "T:", "b", "", 1), 0);
    ProcMemHdl entry = 0;
    char buf[64] = "";
    ASSERT_EQ(ProcNPersFind("0x00000033T:", &entry, 0, 0, &heap_, buf, sizeof buf), 0);
    const std::string first = buf;
    EXPECT_NE(entry, 0u);
    // With next set to 1 the search goes on after the key in the buffer, so the result of the call
    // before must still be there.
    ASSERT_EQ(ProcNPersFind("0x00000033T:", &entry, 1, 0, &heap_, buf, sizeof buf), 0);
    EXPECT_NE(std::string(buf), first);
    // Running past the last match also sets the entry back to 0, so an old offset cannot be taken
    // for a result.
    EXPECT_EQ(ProcNPersFind("0x00000033T:", &entry, 1, 0, &heap_, buf, sizeof buf), PROC_NPERS_NOT_FOUND);
    EXPECT_EQ(entry, 0u);
    buf[0] = '\0';  // next 1 with an empty buffer: the second match
    ASSERT_EQ(ProcNPersFind("0x00000033T:", &entry, 1, 0, &heap_, buf, sizeof buf), 0);
    EXPECT_NE(std::string(buf), first);
    // A full key such as "0x00000033T:a" needs 14 bytes with its NUL, so 8 are too few and the
    // call reports an error.
    char tiny[8] = "";
    EXPECT_EQ(ProcNPersFind("0x00000033T:", &entry, 0, 0, &heap_, tiny, sizeof tiny), PROC_NPERS_ERR);
    EXPECT_EQ(ProcNPersFind("0x00000033T:a", &entry, 0, 1, &heap_, nullptr, 0), 0);  // exact form
    // In the exact form the text must be the complete key; a prefix on its own matches nothing.
    EXPECT_EQ(ProcNPersFind("0x00000033T:", &entry, 0, 1, &heap_, nullptr, 0), PROC_NPERS_NOT_FOUND);
}

TEST_F(NPersStore, DeleteAndDeleteModuleResults) {
    EXPECT_EQ(ProcNPersDelete(5100, "T:", "missing", 1), PROC_NPERS_NOT_FOUND);
    EXPECT_EQ(ProcNPersDelete(5100, "T:", "missing", 0), PROC_NPERS_NOT_FOUND);
    // The second argument selects the tables: 1 is the private one, 2 the shared one and 3 both.
    // The result is 0 when there was nothing to delete.
    EXPECT_EQ(ProcNPersDeleteModule(5100, 3), 0);
    // Seven names on five chains mean that at least two share a chain, so the delete has to carry
    // on along a chain after removing an entry.
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) { ASSERT_EQ(ProcNPersPut(5100, "T:", n, n, 1), 0); }
    ASSERT_EQ(ProcNPersPut(4700, "T:", "keep", "", 1), 0);
    ASSERT_EQ(ProcNPersPut(5100, "L:", "private", "p", 0), 0);
    EXPECT_EQ(ProcNPersDeleteModule(5100, 2), PROC_NPERS_DELETED);  // shared only
    EXPECT_TRUE(List("T:").empty());
    char buf[64] = "";
    EXPECT_EQ(ProcNPersFindLocal("0x00000033L:", 0, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0x00000033L:private");
    EXPECT_EQ(ProcNPersDeleteModule(5100, 1), PROC_NPERS_DELETED);  // private only
    EXPECT_EQ(ProcNPersFindLocal("0x00000033L:", 0, 0, buf, sizeof buf), PROC_NPERS_NOT_FOUND);
    EXPECT_EQ(ProcNPersDeleteModule(5100, 3), 0);
    ProcMemHdl entry = 0;
    EXPECT_EQ(ProcNPersFind("0x0000002fT:keep", &entry, 0, 0, &heap_, nullptr, 0), 0);  // other module stays
    // A store whose segment is not open deletes nothing and says 0.
    ProcNPersAttachHeap(nullptr, 0);
    EXPECT_EQ(ProcNPersDelete(5100, "T:", "a", 1), 0);
    EXPECT_EQ(ProcNPersPut(5100, "T:", "a", "", 1), PROC_NPERS_ERR);
}

TEST_F(NPersStore, PrivateTableKeepsKeysUnique) {
    ASSERT_EQ(ProcNPersPut(100, "X:", "k", "1", 0), 0);
    ASSERT_EQ(ProcNPersPut(100, "X:", "k", "2", 0), 0);
    char buf[64] = "";
    ASSERT_EQ(ProcNPersFindLocal("0x00000001X:", 0, 0, buf, sizeof buf), 0);
    EXPECT_EQ(ProcNPersFindLocal("0x00000001X:", 1, 0, buf, sizeof buf), PROC_NPERS_NOT_FOUND);
    EXPECT_EQ(ProcNPersDelete(100, "X:", "k", 0), 0);
    EXPECT_EQ(ProcNPersDelete(100, "X:", "k", 0), PROC_NPERS_NOT_FOUND);
    // The combined value is 0 only if all five chain heads are empty.
    EXPECT_EQ(Slot(0) | Slot(1) | Slot(2) | Slot(3) | Slot(4), 0u);  // nothing went to the shared table
}

TEST_F(NPersStore, HeapExhaustionLeavesNothingHalfMade) {
    std::string big(60 * 1024, 'v');
    ASSERT_EQ(ProcNPersPut(100, "B:", "one", big.c_str(), 1), 0);
    // One 60 KiB value fits into the 100 KiB heap, a second does not. The put must then give back
    // whatever it had already allocated for its entry and key.
    EXPECT_EQ(ProcNPersPut(100, "B:", "two", big.c_str(), 1), PROC_HEAP_ERR_NO_MEM);
    ProcVHeapStat st;
    ASSERT_EQ(ProcVHeapMemStat(&st, &heap_), 0);
    EXPECT_EQ(st.usedBlocks, formatted_.usedBlocks + 3);  // only the first put's entry, key and value
    std::string tooLong(70000, 'k');
    // Lengths are stored in 16 bits, at most 65535, so a key of 70000 characters is refused as an
    // error of its own and not as lack of memory.
    EXPECT_EQ(ProcNPersPut(100, "B:", tooLong.c_str(), "", 1), PROC_NPERS_ERR);
}

// After random bytes in the table every operation answers an error or a
// sound result (a listed entry of the prefix, a found entry inside the heap
// with its key), and the store formatted again works as a fresh one.
TEST_F(NPersStore, RandomBytesInTheSegmentGiveErrorsOrSoundResults) {
    // The fixed seed produces the same bytes on every run, so a failing round can be repeated.
    std::mt19937 rng(777);
    auto oneOf = [](KelErr e, std::initializer_list<KelErr> allowed) {
        return std::find(allowed.begin(), allowed.end(), e) != allowed.end();
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Each round calls the fixture's SetUp and TearDown itself to start from a newly formatted
        // heap; the framework's own calls around the test come on top, so detaching twice must do
        // no harm.
        SetUp();
        for (int i = 0; i < 20; ++i) ProcNPersPut(5100, "T:", std::to_string(i).c_str(), "value", 1);
        // Scribble over the slot block and the first entries.
        for (int i = 0; i < 30; ++i) {
            // Offsets run from 12 to 4011. The five chains of slots end at 2012, so the damage
            // also reaches what was allocated behind them.
            std::uint32_t off = 12 + rng() % 4000;
            bytes_[off] = std::uint8_t(rng());
        }
        // Every tenth round overwrites the first 5000 bytes completely, including the 12 bytes in
        // front of the slots that the scattered writes leave alone.
        if (round % 10 == 0)
            for (std::size_t i = 0; i < 5000; ++i) bytes_[i] = std::uint8_t(rng());
        char buf[128] = "";
        // Damaged links may form a circle, so the number of calls is limited here; ending without
        // a "not found" is accepted.
        for (int i = 0; i < 30; ++i) {
            const KelErr e = ProcNPersGetNext(5100, "T:", "", 0, buf, sizeof buf, 1, 0);
            ASSERT_TRUE(oneOf(e, {0, PROC_NPERS_NOT_FOUND, PROC_NPERS_ERR})) << e;
            if (e != 0) break;
            // A listed entry: its name and its value, each with its NUL, in the buffer.
            const std::size_t name = strnlen(buf, sizeof buf);
            ASSERT_LT(name, sizeof buf);
            ASSERT_LT(strnlen(buf + name + 1, sizeof buf - name - 1), sizeof buf - name - 1);
        }
        ProcMemHdl entry = 0;
        char found[128] = "";
        const KelErr f = ProcNPersFind("0x00000033T:", &entry, 0, 0, &heap_, found, sizeof found);
        ASSERT_TRUE(oneOf(f, {0, PROC_NPERS_NOT_FOUND, PROC_NPERS_ERR})) << f;
        if (f == 0) {
            EXPECT_NE(entry, 0u);
            EXPECT_LE(entry + PROC_NPERS_ENTRY_SIZE, heap_.size);
            // Searching backwards from position 0 can only match at the start, so this tests that
            // the key begins with the prefix.
            EXPECT_EQ(std::string(found).rfind("0x00000033T:", 0), 0u) << found;
        } else {
            EXPECT_EQ(entry, 0u);
        }
        EXPECT_TRUE(oneOf(ProcNPersDelete(5100, "T:", "3", 1), {0, PROC_NPERS_NOT_FOUND, PROC_NPERS_ERR}));
        EXPECT_TRUE(oneOf(ProcNPersPut(5100, "T:", "new", "v", 1), {0, PROC_HEAP_ERR_NO_MEM, PROC_NPERS_ERR}));
        EXPECT_TRUE(oneOf(ProcNPersDeleteModule(5100, 3), {0, PROC_NPERS_DELETED}));
        // Formatted again, the store is a fresh one.
        ASSERT_EQ(ProcNPersAttachHeap(&heap_, 1), 0);
        ProcVHeapStat fresh;
        ASSERT_EQ(ProcVHeapMemStat(&fresh, &heap_), 0);
        EXPECT_EQ(fresh.usedBlocks, formatted_.usedBlocks);
        EXPECT_EQ(fresh.freeSize, formatted_.freeSize);
        EXPECT_TRUE(List("T:").empty());
        ASSERT_EQ(ProcNPersPut(5100, "T:", "a", "1", 1), 0);
        ASSERT_EQ(ProcNPersPut(5100, "T:", "b", "2", 1), 0);
        auto listed = List("T:");
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
        EXPECT_EQ(ProcNPersDelete(5100, "T:", "a", 1), 0);
        EXPECT_EQ(List("T:"), (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
        TearDown();
    }
}

std::vector<std::string>* gNPersLines = nullptr;
void NPersCapture(std::uint32_t fileId, int, int level, const char* text, void*) {
    // Only lines with file id 717 and level 25 are kept, so other traced lines do not disturb the
    // count at the end.
    if (gNPersLines != nullptr && fileId == 717 && level == 25) gNPersLines->push_back(text);
}

TEST_F(NPersStore, PutAndDeleteTraceTheCallersContext) {
    std::vector<std::string> lines;
    gNPersLines = &lines;
    ProcTraceHookSet(NPersCapture, nullptr);
    ASSERT_EQ(ProcNPersPut(5100, "T:", "a", "v", 1), 0);  // no context stack: the plain text
    // The context stack gets a heap of its own, apart from the store's, and is detached below
    // before these local bytes go away.
    std::vector<std::uint8_t> stackBytes(40 * 1024, 0);
    ProcVHeap stackHeap;
    stackHeap.size = std::uint32_t(stackBytes.size());
    stackHeap.base = stackBytes.data();
    ASSERT_EQ(ProcContextStackAttachHeap(&stackHeap, 1), 0);
    ASSERT_EQ(ProcContextStackCreate(2), 0);
    // These three numbers come back at the front of the traced lines: 2, 5122 and 747, followed by
    // prefix and name, and for a put also the value.
    ASSERT_EQ(ProcContextStackPush(2, 5122, 747, 0, nullptr), 0);
    ASSERT_EQ(ProcNPersPut(5100, "T:", "b", "w", 1), 0);
    ASSERT_EQ(ProcNPersDelete(5100, "T:", "b", 1), 0);
    EXPECT_EQ(ProcNPersDelete(5100, "T:", "b", 1), PROC_NPERS_NOT_FOUND);  // nothing traced for a miss
    ProcContextStackAttachHeap(nullptr, 0);
    ProcTraceHookSet(nullptr, nullptr);
    gNPersLines = nullptr;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "putting npers entry");
    EXPECT_EQ(lines[1], "2 5122 747 T: b w");
    EXPECT_EQ(lines[2], "2 5122 747 T: b");
}

}  // namespace
