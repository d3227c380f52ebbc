// Ordered map, list and double-ended queue as framework objects, with a
// run-time type description (the analyser) that names element types in dumps.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <type_traits>
#include <typeinfo>

#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

// Keeps the result of a type analysis outside the template, so that code which knows nothing of T
// can read it through one class. The flags and names are written by the constructor of
// CQnDataTypeAnalyser<T>; here they have getters but no setters. The defaults describe a type that
// has not been analysed.
class CQnDataTypeAnalyserBase : public CQnObject {
public:
    CQnDataTypeAnalyserBase() = default;
    const char* GetClassName() const override { return "CQnDataTypeAnalyser"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        out += unfilled1_;
        return QN_OK;
    }
    CQnString GetTypeName() const { return typeName_; }
    CQnString GetRttiName() const { return analysedName_; }
    bool IsQnDatatype() const { return isQnDatatype_; }
    bool IsQnObject() const { return isQnObject_; }
    bool IsNative() const { return isNative_; }
    bool IsPointer() const { return pointer_; }
    bool IsUnclassified() const { return unclassified_; }

protected:
    bool isQnDatatype_ = false;
    // Set for values that are objects, for datatypes and for pointers to objects; pointer_ tells
    // the last case apart.
    bool isQnObject_ = false;
    // The one flag that starts true: a base object that went through no analysing constructor
    // reports itself as unclassified.
    bool unclassified_ = true;
    // Covers the four integer types, enums and foreign classes. A type that matches no test stays
    // non-native and keeps unclassified_ instead.
    bool isNative_ = false;
    bool isQnStruct_ = false;
    bool isQnInterface_ = false;
    bool pointer_ = false;
    bool reference_ = false;
    // False for pointers to framework objects, true for the other kinds, including Unknown.
    bool objectOrInstance_ = false;
    // The category shown before "compatible" in container dumps, such as "CQnObject*". It can be
    // coarser than the real type, whose own name is in analysedName_.
    CQnString typeName_;
    CQnString analysedName_;
    CQnString unfilled1_;
    CQnString unfilled2_;
};

// The kinds an analyser tells apart; the element texts of dumps follow them.
enum class QnElementKind { Datatype, Object, ObjectPointer, UInt32, Int32, UInt16, UInt64, Enum, Class, Unknown };

// Picks the kind at compile time, and the first matching test wins. The integer tests want the
// exact type: std::uint16_t gives UInt16, but an enum with that underlying type gives Enum, and
// std::int64_t, bool and int* match nothing and give Unknown. T, or the type it points to when
// that is a class, must be complete here, because is_base_of needs the definition of a derived
// class.
template <class T>
constexpr QnElementKind QnClassify() {
    using P = std::remove_pointer_t<T>;
    // The order matters. A type with both framework bases must be caught as Datatype before the
    // Object test sees it, and the framework tests must precede is_class, which would claim those
    // types as plain classes. A pointer never passes the first two tests, so it reaches the third,
    // which looks at the pointed-to type.
    if constexpr (std::is_base_of_v<CQnDatatype, T>) return QnElementKind::Datatype;
    else if constexpr (std::is_base_of_v<CQnObject, T>) return QnElementKind::Object;
    else if constexpr (std::is_pointer_v<T> && std::is_base_of_v<CQnObject, P>) return QnElementKind::ObjectPointer;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return QnElementKind::UInt32;
    else if constexpr (std::is_same_v<T, std::int32_t>) return QnElementKind::Int32;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return QnElementKind::UInt16;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return QnElementKind::UInt64;
    else if constexpr (std::is_enum_v<T>) return QnElementKind::Enum;
    else if constexpr (std::is_class_v<T>) return QnElementKind::Class;
    else return QnElementKind::Unknown;
}

// One instantiation per element type; the constructor does the whole analysis and adds no fields
// to the base. Containers get the shared instance from QnAnalyserOf instead of building one for
// each dump.
template <class T>
class CQnDataTypeAnalyser : public CQnDataTypeAnalyserBase {
public:
    // Turns the compile-time kind into flags and a category name. For T = std::uint32_t the
    // category is "TQuarnUInt32" with isNative_ set; for a pointer to a class derived from
    // CQnObject it is "CQnObject" with pointer_ set, which the last step extends to "CQnObject*".
    // A new QnElementKind needs a case here and a branch in QnAppendElementText.
    CQnDataTypeAnalyser() {
        analysedName_ = QnTypeName(typeid(T).name());
        objectOrInstance_ = true;
        // Cleared in advance for the recognised kinds; the Unknown case sets it again.
        unclassified_ = false;
        switch (QnClassify<T>()) {
            case QnElementKind::Datatype:
                typeName_ = "CQnDatatype";
                isQnDatatype_ = isQnObject_ = true;
                break;
            case QnElementKind::Object:
                typeName_ = "CQnObject";
                isQnObject_ = true;
                break;
            case QnElementKind::ObjectPointer:
                typeName_ = "CQnObject";
                isQnObject_ = pointer_ = true;
                objectOrInstance_ = false;
                break;
            case QnElementKind::UInt32: typeName_ = "TQuarnUInt32"; isNative_ = true; break;
            case QnElementKind::Int32: typeName_ = "TQuarnInt32"; isNative_ = true; break;
            case QnElementKind::UInt16: typeName_ = "TQuarnUInt16"; isNative_ = true; break;
            case QnElementKind::UInt64: typeName_ = "TQuarnUInt64"; isNative_ = true; break;
            case QnElementKind::Enum: typeName_ = "Native Enum"; isNative_ = true; break;
            case QnElementKind::Class: typeName_ = "Native class or struct"; isNative_ = true; break;
            case QnElementKind::Unknown:
                typeName_ = "Native Unknown (rtti info: ptr,ref was removed!)";
                unclassified_ = true;
                break;
        }
        // The suffix goes on after the switch because pointer_ gets its value there.
        if (pointer_) typeName_ += "*";
        if (reference_) typeName_ += "&";
    }
};

// The analyser of T, built once.
template <class T>
const CQnDataTypeAnalyser<T>& QnAnalyserOf() {
    // One object per T. The language runs this initialisation a single time even when several
    // threads arrive together, and the object is const afterwards, so callers can keep the
    // reference.
    static const CQnDataTypeAnalyser<T> analyser;
    return analyser;
}

void QnAppendAddress(CQnStringBase& out, const void* address);
void QnAppendElementNumber(CQnStringBase& out, std::int32_t number);

// Appends the dump text of one element (a working copy of it for values).
template <class T>
void QnAppendElementText(CQnStringBase& out, const T& element) {
    // T must be copyable, since the text comes from this copy. The address appended for a value is
    // that of the copy, which ends with the call, so it does not locate the element inside the
    // container. For a pointer the copy is the pointer itself, and the address shown is the one it
    // holds.
    const T copy(element);
    constexpr QnElementKind kind = QnClassify<T>();
    if constexpr (kind == QnElementKind::Datatype) {
        copy.DumpCompact(out);
        QnAppendAddress(out, &copy);
    } else if constexpr (kind == QnElementKind::Object) {
        copy.Dump(out);
        QnAppendAddress(out, &copy);
    } else if constexpr (kind == QnElementKind::ObjectPointer) {
        // A null pointer is a legal element: its object text is left out and just the address part
        // is appended.
        if (copy != nullptr) copy->Dump(out);
        QnAppendAddress(out, copy);
    } else if constexpr (kind == QnElementKind::UInt32) {
        out += "TQuarnUInt32:";
        // The plain integer is wrapped in a temporary framework number to reuse that class's text
        // format. The other integer branches do the same with the wrapper of their width.
        CQnUInt32(copy).DumpCompact(out);
        QnAppendAddress(out, &copy);
    } else if constexpr (kind == QnElementKind::Int32) {
        out += "TQuarnInt32:";
        CQnInt32(copy).DumpCompact(out);
        QnAppendAddress(out, &copy);
    } else if constexpr (kind == QnElementKind::UInt16) {
        out += "TQuarnUInt16:";
        CQnUInt16(copy).DumpCompact(out);
        QnAppendAddress(out, &copy);
    } else if constexpr (kind == QnElementKind::UInt64) {
        out += "TQuarnUInt64:";
        CQnUInt64(copy).DumpCompact(out);
        QnAppendAddress(out, &copy);
    } else if constexpr (kind == QnElementKind::Enum) {
        out += "enum";
        QnAppendAddress(out, &copy);
    } else {
        // Reached by both Class and Unknown, so an int* or a bool element is also labelled "class
        // or struct" here, while the analyser's category name keeps the two kinds apart.
        out += "class or struct";
        QnAppendAddress(out, &copy);
    }
}

// Owns one std::map on the heap for its whole life; map_ is set in the constructors and never
// pointed elsewhere. Order and key equality come from operator< of K. When V is a pointer type,
// the map copies and drops the pointers and leaves the objects they point to alone.
template <class K, class V>
class CQnMap : public CQnObject {
public:
    using StdMap = std::map<K, V>;

    // A read-only cursor that borrows the container's std::map, so the container must outlive it.
    // Adding keys leaves the cursor usable, but removing the element it stands on, RemoveAll or an
    // assignment to the container does not: call First() before going on.
    class CQnMapIterator : public CQnObject {
    public:
        explicit CQnMapIterator(const CQnMap& map) : map_(map.map_), current_(map.map_->begin()) {}
        void First() { current_ = map_->begin(); }
        bool IsValid() const { return current_ != map_->end(); }
        // Valid only while IsValid() is true, as are GetKey and GetValue; no bounds check is made
        // here.
        void Next() { ++current_; }
        const K& GetKey() const { return current_->first; }
        const V& GetValue() const { return current_->second; }
        const char* GetClassName() const override { return "CQnMap"; }
        TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
        TQuarnResult Dump(CQnStringBase&) const override { return QN_OK; }
        TQuarnResult DumpCompact(CQnStringBase& out) const override {
            out += "CQnMapIterator::DumpCompact not implemented yet";
            return QN_OK;
        }

    private:
        const StdMap* map_;
        typename StdMap::const_iterator current_;
    };

    CQnMap() : map_(new StdMap) {}
    // Copies the entries into a new std::map, so the two containers change independently
    // afterwards. Pointer elements are copied as pointers, and both containers then refer to the
    // same objects.
    CQnMap(const CQnMap& other) : map_(new StdMap(*other.map_)) {}
    CQnMap& operator=(const CQnMap& other) {
        // Assigns into the existing std::map instead of replacing it, which keeps the pointer held
        // by iterators valid, though their position has to be reset with First().
        if (this != &other) *map_ = *other.map_;
        return *this;
    }
    ~CQnMap() override {
        map_->clear();
        delete map_;
    }

    // Inserts or overwrites, so a second Set with the same key leaves GetCount unchanged. V must
    // be default-constructible, because operator[] creates the value before it is assigned.
    TQuarnResult Set(const K& key, const V& value) {
        (*map_)[key] = value;
        return QN_OK;
    }
    // Searches with find, so a missing key is not inserted, unlike with operator[]; out then keeps
    // its previous value.
    TQuarnResult Get(const K& key, V& out) const {
        const auto it = map_->find(key);
        if (it == map_->end()) return QN_ERR_FAILED;
        out = it->second;
        return QN_OK;
    }
    bool Exists(const K& key) const { return map_->find(key) != map_->end(); }
    // Keys are unique, so erase returns 1 or 0, and a missing key is reported as a failure.
    TQuarnResult Remove(const K& key) { return map_->erase(key) == 1 ? QN_OK : QN_ERR_FAILED; }
    void RemoveAll() { map_->clear(); }
    // Access by key; a missing key is inserted with a zero (value-initialised) value.
    V& operator[](const K& key) { return (*map_)[key]; }
    std::uint32_t GetCount() const { return static_cast<std::uint32_t>(map_->size()); }
    bool IsEmpty() const { return map_->empty(); }
    typename StdMap::const_iterator begin() const { return map_->begin(); }
    typename StdMap::const_iterator end() const { return map_->end(); }
    // The mutable overload lets callers change values in place; keys stay const, as changing one
    // would break the order of the tree.
    typename StdMap::iterator begin() { return map_->begin(); }
    typename StdMap::iterator end() { return map_->end(); }

    const char* GetClassName() const override { return "CQnMap"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    // Describes the types alone and reads no element, so an empty map gives the same text as a
    // full one. The real type name comes first and the category follows in brackets, for example
    // "(TQuarnUInt32 compatible)".
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        const auto& keyType = QnAnalyserOf<K>();
        const auto& valueType = QnAnalyserOf<V>();
        out += "Map: type of key is ";
        out += keyType.GetRttiName();
        out += "(";
        out += keyType.GetTypeName();
        out += " compatible)=>type of value is ";
        out += valueType.GetRttiName();
        out += "(";
        out += valueType.GetTypeName();
        out += " compatible)";
        return QN_OK;
    }
    // Writes the type line and then one line per entry in key order, numbered from 0: "elem#", the
    // number, "(", key text, "=>", value text, ")". The numbers are positions in this dump, not
    // keys, and shift when a smaller key is added.
    TQuarnResult Dump(CQnStringBase& out) const override {
        out += "\r\n";
        DumpCompact(out);
        out += "\r\n";
        std::int32_t number = 0;
        for (const auto& [key, value] : *map_) {
            // Fresh strings for each entry; text left over from the previous round would otherwise
            // be repeated, since the helpers append.
            CQnString keyText, valueText;
            QnAppendElementText(keyText, key);
            QnAppendElementText(valueText, value);
            out += "elem#";
            QnAppendElementNumber(out, number++);
            out += "(";
            out += keyText;
            out += "=>";
            out += valueText;
            out += ")\r\n";
        }
        return QN_OK;
    }

private:
    StdMap* map_;
};

// Common dump and identity of the list and the queue.
template <class T, class Std>
TQuarnResult QnDumpSequence(CQnStringBase& out, const char* label, const Std& items) {
    // T is named explicitly by the callers because it selects the analyser, while Std is deduced
    // from items and needs nothing beyond range iteration.
    const auto& type = QnAnalyserOf<T>();
    out += "\r\n";
    out += label;
    out += type.GetRttiName();
    out += "(";
    out += type.GetTypeName();
    out += " compatible)\r\n";
    // Counts positions from the front, so after a PopFront the former element 1 is shown as 0.
    std::int32_t number = 0;
    for (const T& item : items) {
        CQnString text;
        QnAppendElementText(text, item);
        out += "elem#";
        QnAppendElementNumber(out, number++);
        out += ":";
        out += text;
        out += "\r\n";
    }
    return QN_OK;
}

template <class T>
TQuarnResult QnDumpSequenceCompact(CQnStringBase& out, const char* label) {
    // Takes no container, as the short form depends on the element type and the label alone.
    const auto& type = QnAnalyserOf<T>();
    out += label;
    out += type.GetRttiName();
    out += "(";
    out += type.GetTypeName();
    out += " compatible)";
    return QN_OK;
}

// A list in insertion order. A list of pointers frees its nodes only.
template <class T>
class CQnList : public CQnObject {
public:
    using StdList = std::list<T>;

    // Borrows the std::list of the container, which must outlive it. Append does not disturb the
    // position, and a cursor that has run to the end becomes valid again when an item is appended
    // only after First(). RemoveAll and assignment call for First() as well.
    class CQnListIterator : public CQnObject {
    public:
        explicit CQnListIterator(const CQnList& list) : list_(list.list_), current_(list.list_->begin()) {}
        void First() { current_ = list_->begin(); }
        bool IsValid() const { return current_ != list_->end(); }
        void Next() { ++current_; }
        const T& GetValue() const { return *current_; }
        const char* GetClassName() const override { return "CQnList"; }
        TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
        TQuarnResult Dump(CQnStringBase&) const override { return QN_OK; }
        TQuarnResult DumpCompact(CQnStringBase& out) const override {
            out += "CQnListIterator::DumpCompact not implemented yet";
            return QN_OK;
        }

    private:
        const StdList* list_;
        typename StdList::const_iterator current_;
    };

    CQnList() : list_(new StdList) {}
    // Gives the copy its own nodes; with pointer elements both lists refer to the same objects.
    CQnList(const CQnList& other) : list_(new StdList(*other.list_)) {}
    CQnList& operator=(const CQnList& other) {
        if (this != &other) *list_ = *other.list_;
        return *this;
    }
    ~CQnList() override { delete list_; }

    void Append(const T& item) { list_->push_back(item); }
    void RemoveAll() { list_->clear(); }
    std::uint32_t GetCount() const { return static_cast<std::uint32_t>(list_->size()); }
    bool IsEmpty() const { return list_->empty(); }
    typename StdList::const_iterator begin() const { return list_->begin(); }
    typename StdList::const_iterator end() const { return list_->end(); }

    const char* GetClassName() const override { return "CQnList"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        return QnDumpSequenceCompact<T>(out, "List: type is ");
    }
    TQuarnResult Dump(CQnStringBase& out) const override { return QnDumpSequence<T>(out, "List: type is ", *list_); }

private:
    StdList* list_;
};

// A first-in first-out queue.
template <class T>
class CQnDeque : public CQnObject {
public:
    using StdDeque = std::deque<T>;

    // Works with an index instead of a std::deque iterator, because push_back and pop_front may
    // invalidate those. The index keeps its number while the elements move: at index 1 of A, B, C
    // it shows B, and after a PopFront it shows C.
    class CQnDequeIterator : public CQnObject {
    public:
        explicit CQnDequeIterator(const CQnDeque& q) : deque_(q.deque_), index_(0) {}
        void First() { index_ = 0; }
        // Compares with the current size on each call, so a cursor past the end becomes valid
        // again once enough items have been pushed.
        bool IsValid() const { return index_ < deque_->size(); }
        void Next() { ++index_; }
        // Unchecked access: the index must have passed IsValid() since the last change to the
        // queue.
        const T& GetValue() const { return (*deque_)[index_]; }
        const char* GetClassName() const override { return "CQnDeque"; }
        TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
        TQuarnResult Dump(CQnStringBase&) const override { return QN_OK; }
        TQuarnResult DumpCompact(CQnStringBase& out) const override {
            out += "CQnDequeIterator::DumpCompact not implemented yet";
            return QN_OK;
        }

    private:
        const StdDeque* deque_;
        std::size_t index_;
    };

    CQnDeque() : deque_(new StdDeque) {}
    CQnDeque(const CQnDeque& other) : deque_(new StdDeque(*other.deque_)) {}
    CQnDeque& operator=(const CQnDeque& other) {
        if (this != &other) *deque_ = *other.deque_;
        return *this;
    }
    ~CQnDeque() override { delete deque_; }

    void PushBack(const T& item) { deque_->push_back(item); }
    // Takes the first element; 100000 when the queue is empty.
    TQuarnResult PopFront(T& out) {
        // An empty queue leaves out untouched; this test must come first, since front() on an
        // empty std::deque is undefined.
        if (deque_->empty()) return QN_ERR_FAILED;
        // The element is copied out before pop_front destroys it. If that copy throws, the queue
        // still holds the element.
        out = deque_->front();
        deque_->pop_front();
        return QN_OK;
    }
    void RemoveAll() { deque_->clear(); }
    std::uint32_t GetCount() const { return static_cast<std::uint32_t>(deque_->size()); }
    bool IsEmpty() const { return deque_->empty(); }
    typename StdDeque::const_iterator begin() const { return deque_->begin(); }
    typename StdDeque::const_iterator end() const { return deque_->end(); }

    const char* GetClassName() const override { return "CQnDeque"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        return QnDumpSequenceCompact<T>(out, "Deque: type is ");
    }
    TQuarnResult Dump(CQnStringBase& out) const override {
        return QnDumpSequence<T>(out, "Deque: type is ", *deque_);
    }

private:
    StdDeque* deque_;
};
