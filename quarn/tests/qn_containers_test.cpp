/*
 * Exercises the map, deque and list templates, their iterators and the type analyser, largely by
 * comparing the text that their dumps produce. Each test builds its own containers, so the tests
 * share no state and can run in any order. Dumps carry the addresses of the elements, which differ
 * from run to run, so they are matched with regular expressions or searched for fixed fragments.
 * Node, Colour and Plain are sample types that give the list and the analyser an object pointer,
 * an enum and a plain struct to work on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "quarn/qn_containers.h"
#include "quarn/qn_string.h"

namespace {

std::string Text(const CQnStringBase& s) { return s.GetText(); }

// Names from typeid depend on the compiler, so the expected text is built from them at run time
// instead of being written out.
std::string RttiName(const char* mangled) { return QnTypeName(mangled).GetText(); }

TEST(QnMap, StringMapDumpsExactly) {
    CQnMap<CQnString, CQnString> map;
    const std::string name = RttiName(typeid(CQnString).name());
    const std::string compact = "Map: type of key is " + name + "(CQnDatatype compatible)=>type of value is " + name +
                                "(CQnDatatype compatible)";
    CQnString out;
    map.DumpCompact(out);
    EXPECT_EQ(Text(out), compact);
    // The exact comparison below holds for the text of a single dump, so the compact text has to
    // go first.
    out.Release();
    map.Dump(out);
    EXPECT_EQ(Text(out), "\r\n" + compact + "\r\n");

    map.Set(CQnString("a"), CQnString("x"));
    map.Set(CQnString("B"), CQnString("y"));
    out.Release();
    map.Dump(out);
    // Elements are numbered in key order, not in order of insertion: "B" (0x42) sorts before "a"
    // (0x61) although "a" was set first. The parentheses are escaped because they are literal text
    // in the dump.
    const std::regex lines("\r\n" + std::string("Map: type of key is [^\r]*\r\n") +
                           "elem# 0000000000\\(B@0x[0-9a-f]{8,}=>y@0x[0-9a-f]{8,}\\)\r\n"
                           "elem# 0000000001\\(a@0x[0-9a-f]{8,}=>x@0x[0-9a-f]{8,}\\)\r\n");
    EXPECT_TRUE(std::regex_match(Text(out), lines)) << Text(out);
}

TEST(QnMap, NumberMapDumpsOneLinePerElement) {
    CQnMap<std::uint32_t, std::uint32_t> map;
    map.Set(7, 9);
    CQnString out;
    map.Dump(out);
    const std::regex line(
        "\r\nMap: type of key is unsigned int\\(TQuarnUInt32 compatible\\)=>type of value is unsigned "
        "int\\(TQuarnUInt32 compatible\\)\r\n"
        "elem# 0000000000\\(TQuarnUInt32:0x00000007@0x[0-9a-f]{8,}=>TQuarnUInt32:0x00000009@0x[0-9a-f]{8,}\\)\r\n");
    EXPECT_TRUE(std::regex_match(Text(out), line)) << Text(out);

    // The key's width sets the number of hex digits: a 64-bit 5 is padded to sixteen digits, where
    // the 32-bit 7 above took eight.
    CQnMap<std::uint64_t, std::uint32_t> wide;
    wide.Set(5, 1);
    out.Release();
    wide.Dump(out);
    EXPECT_NE(Text(out).find("TQuarnUInt64:0x0000000000000005@0x"), std::string::npos) << Text(out);
}

TEST(QnMap, OperationsAndMissingKeys) {
    CQnMap<CQnString, std::uint32_t> map;
    EXPECT_EQ(map.Set(CQnString("one"), 1), QN_OK);
    EXPECT_EQ(map.Set(CQnString("one"), 11), QN_OK);  // replaces
    // The preset 77 shows that a failed Get leaves the caller's variable as it was.
    std::uint32_t value = 77;
    EXPECT_EQ(map.Get(CQnString("two"), value), QN_ERR_FAILED);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(map.Get(CQnString("one"), value), QN_OK);
    EXPECT_EQ(value, 11u);
    EXPECT_EQ(map.Remove(CQnString("two")), QN_ERR_FAILED);
    EXPECT_TRUE(map.Exists(CQnString("one")));
    EXPECT_EQ(map[CQnString("zero")], 0u);  // inserted with a zero value
    EXPECT_TRUE(map.Exists(CQnString("zero")));
    map[CQnString("three")] = 3;
    // The keys are "one", "zero" and "three"; the failed Get and Remove of "two" added nothing.
    EXPECT_EQ(map.GetCount(), 3u);

    // The empty string without buffer and with one are one key.
    map.Set(CQnString(), 5);
    map.Set(CQnString("", QUARN_ENC_UTF8), 6);
    EXPECT_EQ(map.GetCount(), 4u);

    // The copy holds its own elements: removing "one" from it leaves the map's entry, and clearing
    // the map later leaves the copy's three (four less "one").
    CQnMap<CQnString, std::uint32_t> copy(map);
    EXPECT_EQ(copy.Remove(CQnString("one")), QN_OK);
    EXPECT_TRUE(map.Exists(CQnString("one")));
    std::string order;
    for (typename CQnMap<CQnString, std::uint32_t>::CQnMapIterator it(map); it.IsValid(); it.Next()) {
        order += Text(it.GetKey()) + "|";
    }
    // The leading bar comes from the empty key, which sorts first.
    EXPECT_EQ(order, "|one|three|zero|");
    map.RemoveAll();
    EXPECT_EQ(map.GetCount(), 0u);
    EXPECT_EQ(copy.GetCount(), 3u);
}

TEST(QnDeque, FifoAndDump) {
    CQnDeque<std::uint32_t> queue;
    queue.PushBack(0);
    queue.PushBack(6);
    queue.PushBack(1);
    CQnString out;
    queue.Dump(out);
    const std::regex dump(
        "\r\nDeque: type is unsigned int\\(TQuarnUInt32 compatible\\)\r\n"
        "elem# 0000000000:TQuarnUInt32:0x00000000@0x[0-9a-f]{8,}\r\n"
        "elem# 0000000001:TQuarnUInt32:0x00000006@0x[0-9a-f]{8,}\r\n"
        "elem# 0000000002:TQuarnUInt32:0x00000001@0x[0-9a-f]{8,}\r\n");
    EXPECT_TRUE(std::regex_match(Text(out), dump)) << Text(out);
    // Preset to a value that is not in the queue, so that reading 0 afterwards proves that
    // PopFront stored the front element.
    std::uint32_t first = 99;
    EXPECT_EQ(queue.PopFront(first), QN_OK);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(queue.GetCount(), 2u);
    queue.RemoveAll();
    EXPECT_EQ(queue.PopFront(first), QN_ERR_FAILED);
    EXPECT_EQ(first, 0u);
}

// Reports its own lifetime through a flag of the caller: true from construction, false once
// destroyed. The flag must outlive the node, because the destructor writes to it.
struct Node : CQnObject {
    explicit Node(bool* alive) : alive_(alive) { *alive_ = true; }
    ~Node() override { *alive_ = false; }
    const char* GetClassName() const override { return "Node"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override {
        out += ",Node";
        return QN_OK;
    }
    TQuarnResult DumpCompact(CQnStringBase&) const override { return QN_OK; }
    bool* alive_;
};

enum class Colour { Red };
struct Plain {
    int x = 0;
};

TEST(QnList, PointerListsLeaveTargetsAliveAndDumpThem) {
    bool alive = false;
    Node* node = new Node(&alive);
    {
        // The inner scope destroys the list before the flag is checked. The list does not own its
        // targets, so the test deletes the node itself.
        CQnList<Node*> list;
        list.Append(node);
        CQnString out;
        list.Dump(out);
        char address[40];
        // Builds the address as the dump prints it, in lower-case hex padded with zeros to at
        // least eight digits; 0x1234 would become @0x00001234.
        std::snprintf(address, sizeof address, "@0x%8.8" PRIxPTR, reinterpret_cast<std::uintptr_t>(node));
        EXPECT_NE(Text(out).find(std::string("elem# 0000000000:,Node") + address + "\r\n"), std::string::npos)
            << Text(out);
        EXPECT_NE(Text(out).find("(CQnObject* compatible)"), std::string::npos);
    }
    EXPECT_TRUE(alive);
    delete node;
}

TEST(QnAnalyser, ClassifiesTypes) {
    struct Row {
        CQnString typeName;
        const char* expected;
        const char* dumpPart;
        CQnString dump;
    };
    auto dumpOf = [](const CQnDataTypeAnalyserBase& a) {
        CQnString out;
        a.Dump(out);
        return out;
    };
    // The name reflects the closest category: CQnString is both an object and a datatype and is
    // named CQnDatatype, while a map is only a CQnObject. A type that fits no category, such as
    // double, gets the unknown text.
    const Row rows[] = {
        {QnAnalyserOf<CQnString>().GetTypeName(), "CQnDatatype", ",IsQnObject == true,IsQnDatatype == true,object or instance\r\n",
         dumpOf(QnAnalyserOf<CQnString>())},
        {QnAnalyserOf<CQnMap<std::uint32_t, std::uint32_t>>().GetTypeName(), "CQnObject", ",IsQnObject == true,object or instance",
         dumpOf(QnAnalyserOf<CQnMap<std::uint32_t, std::uint32_t>>())},
        {QnAnalyserOf<Node*>().GetTypeName(), "CQnObject*", ",IsQnObject == true,pointer\r\n", dumpOf(QnAnalyserOf<Node*>())},
        {QnAnalyserOf<std::int32_t>().GetTypeName(), "TQuarnInt32", ",IsNative ,TQuarnInt32,object or instance",
         dumpOf(QnAnalyserOf<std::int32_t>())},
        {QnAnalyserOf<std::uint16_t>().GetTypeName(), "TQuarnUInt16", ",IsNative ,TQuarnUInt16", dumpOf(QnAnalyserOf<std::uint16_t>())},
        {QnAnalyserOf<Colour>().GetTypeName(), "Native Enum", ",IsNative ,Native Enum", dumpOf(QnAnalyserOf<Colour>())},
        {QnAnalyserOf<Plain>().GetTypeName(), "Native class or struct", ",IsNative ,Native class or struct",
         dumpOf(QnAnalyserOf<Plain>())},
        {QnAnalyserOf<double>().GetTypeName(), "Native Unknown (rtti info: ptr,ref was removed!)",
         ",object or instance,Unknown type\r\n", dumpOf(QnAnalyserOf<double>())},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(r.typeName.GetText(), r.expected);
        EXPECT_NE(Text(r.dump).find(r.dumpPart), std::string::npos) << Text(r.dump);
        // A reverse search limited to position 0 succeeds only when the dump starts with this
        // text.
        EXPECT_EQ(Text(r.dump).rfind(",Analysed object:", 0), 0u);
    }
    // The preset "x" must survive, which shows that the compact dump neither adds to the text nor
    // clears it.
    CQnString compact("x");
    QnAnalyserOf<Plain>().DumpCompact(compact);
    EXPECT_STREQ(compact.GetText(), "x");
    EXPECT_STREQ(QnAnalyserOf<Plain>().GetClassName(), "CQnDataTypeAnalyser");

    CQnList<Colour> colours;
    colours.Append(Colour::Red);
    CQnString out;
    colours.Dump(out);
    // An enum element is dumped as the word enum followed directly by its address, without its
    // value.
    EXPECT_NE(Text(out).find(":enum@0x"), std::string::npos);
}

TEST(QnIterators, NamesAndDumps) {
    CQnMap<std::uint32_t, std::uint32_t> map;
    CQnList<CQnString> list;
    CQnDeque<std::uint32_t> queue;
    typename CQnMap<std::uint32_t, std::uint32_t>::CQnMapIterator mi(map);
    typename CQnList<CQnString>::CQnListIterator li(list);
    typename CQnDeque<std::uint32_t>::CQnDequeIterator di(queue);
    struct Row {
        // Refers to the iterators declared above, which therefore have to outlive the rows.
        const CQnObject& it;
        const char* name;
        const char* compact;
    };
    const Row rows[] = {{mi, "CQnMap", "CQnMapIterator::DumpCompact not implemented yet"},
                        {li, "CQnList", "CQnListIterator::DumpCompact not implemented yet"},
                        {di, "CQnDeque", "CQnDequeIterator::DumpCompact not implemented yet"}};
    for (const Row& r : rows) {
        CQnString full, compact;
        r.it.Dump(full);
        r.it.DumpCompact(compact);
        // An iterator reports the class name of its container; only its compact dump names the
        // iterator itself.
        EXPECT_STREQ(r.it.GetClassName(), r.name);
        EXPECT_TRUE(full.IsEmpty());
        EXPECT_STREQ(compact.GetText(), r.compact);
    }
    EXPECT_FALSE(mi.IsValid());
    list.Append(CQnString("a"));
    list.Append(CQnString("b"));
    std::string seen;
    // Uses a new iterator, since li was made while the list was still empty.
    for (typename CQnList<CQnString>::CQnListIterator it(list); it.IsValid(); it.Next()) seen += it.GetValue().GetText();
    EXPECT_EQ(seen, "ab");
}

}  // namespace
