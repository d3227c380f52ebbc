// Code set selection of the Code 128 layout encoder.
//
// The datum is scanned once into raw runs of character classes (control
// characters, digits, characters of both sets, lower-case characters); the
// raw runs are then merged into the run list: digit runs of four or more in
// set C, the other characters in set A or B, single characters between two
// runs of the other set as SHIFT entries. The symbol values follow from the
// run list.
#include "kel/code/code128_sets.h"

#include "kel/code/code.h"

namespace kelcode128 {

namespace c128sets {

// Classes of the raw runs.
enum RawClass : std::uint8_t { kRawA, kRawAB, kRawBOnly, kRawC };

struct RawRun {
    RawClass cls;
    int start;
    int count;
};

RawClass ClassOf(std::uint8_t c) {
    if (c < 0x20) return kRawA;
    if (c >= '0' && c <= '9') return kRawC;
    if (c < 0x60) return kRawAB;
    if (c < 0x80) return kRawBOnly;
    if (c <= CODE_FNC4) return kRawAB;
    return kRawA;
}

bool InA(std::uint8_t c) { return c < 0x60 || (c >= CODE_FNC1 && c <= CODE_FNC4); }
bool InB(std::uint8_t c) { return (c >= 0x20 && c < 0x80) || (c >= CODE_FNC1 && c <= CODE_FNC4); }
bool InSet(std::uint16_t set, std::uint8_t c) { return set == kRunA ? InA(c) : InB(c); }

int ValueIn(std::uint16_t set, std::uint8_t c) {
    switch (c) {
        case CODE_FNC1: return 102;
        case CODE_FNC2: return 97;
        case CODE_FNC3: return 96;
        case CODE_FNC4: return set == kRunA ? 101 : 100;
        default: break;
    }
    if (set == kRunA) return c < 32 ? c + 64 : c - 32;
    return c - 32;
}

int StartValue(std::uint16_t set) { return set == kRunA ? 103 : set == kRunB ? 104 : 105; }
int CodeValue(std::uint16_t set) { return set == kRunA ? 101 : set == kRunB ? 100 : 99; }

// A SHIFT entry becomes an ordinary run of the set of its character.
void Unshift(Code128Run& r) {
    if (r.cls != kRunShift) return;
    r.cls = r.shiftSet;
    r.count = 1;
}

// Gives one character (the one right after the entry) to `r`.
void GrowBy1(Code128Run& r) {
    Unshift(r);
    ++r.count;
}

class Merger {
public:
    Merger(const std::uint8_t* d, Code128RunList* list) : d_(d), l_(list) {}

    void Add(std::uint16_t cls, int start, int count, RawClass afterAbsorb, bool lastRaw) {
        Code128Run now{cls, start, count, 0};
        if (l_->count == 0) {
            Append(now);
            prevRaw_ = afterAbsorb;
            return;
        }
        if (Last().cls == cls) {
            Last().count += count;
            prevRaw_ = afterAbsorb;
            return;
        }
        // a. Characters of a run of both sets that stood alone before this
        // run join it. Only the trailing characters the new set encodes are
        // taken back, so that every run stays encodable.
        if (prevRaw_ == kRawAB && cls != kRunC && Last().cls != kRunShift) {
            Code128Run& last = Last();
            int k = 0;
            while (k < last.count && InSet(cls, d_[last.start + last.count - 1 - k])) ++k;
            now.start -= k;
            now.count += k;
            last.count -= k;
            if (last.count == 0) {
                --l_->count;
                if (l_->count == 0) l_->startClass = cls;
            }
            if (l_->count > 0 && Last().cls == cls) {
                Last().count += now.count;
                prevRaw_ = afterAbsorb;
                return;
            }
        }
        if (l_->count > 0) {
            // b. A single character between runs of the other set: SHIFT.
            Code128Run& last = Last();
            if (l_->count >= 2 && last.cls != kRunC && last.cls != kRunShift && last.count == 1 &&
                l_->runs[l_->count - 2].cls != kRunC) {
                last.shiftSet = last.cls;
                last.cls = kRunShift;
                last.count = 0;
            }
            if (last.cls == kRunC && (last.count & 1) != 0) {
                // c. An odd C run gives up one digit.
                if (l_->count == 1) {
                    --last.count;
                    --now.start;
                    ++now.count;
                } else {
                    GrowBy1(l_->runs[l_->count - 2]);
                    ++last.start;
                    --last.count;
                }
            } else if (cls == kRunC && (now.count & 1) != 0 && lastRaw) {
                // d. A final odd C run gives its first digit to the run before.
                GrowBy1(last);
                ++now.start;
                --now.count;
            }
        }
        Append(now);
        prevRaw_ = afterAbsorb;
    }

    void End() {
        if (l_->count == 0) return;
        Code128Run& last = Last();
        if (last.cls == kRunC && (last.count & 1) != 0) {
            --last.count;
            Append(Code128Run{kRunB, last.start + last.count, 1, 0});
        }
        Code128Run& tail = Last();
        // A lone final character after a run of the other set is shifted;
        // the only entry of the list keeps its set (no SHIFT after the start).
        if (l_->count >= 2 && tail.cls != kRunC && tail.cls != kRunShift && tail.count == 1 &&
            l_->runs[l_->count - 2].cls != kRunC) {
            tail.shiftSet = tail.cls;
            tail.cls = kRunShift;
            tail.count = 0;
        }
        // The start character opens the set of the first run.
        const std::uint16_t first = l_->runs[0].cls;
        const bool loneFnc1 = first == kRunB && l_->runs[0].count == 1 && d_[l_->runs[0].start] == CODE_FNC1;
        if (first != kRunShift && !loneFnc1) l_->startClass = first;
    }

    std::uint16_t LastSet() const {
        const Code128Run& r = l_->runs[l_->count - 1];
        return r.cls == kRunShift ? r.shiftSet : r.cls;
    }
    bool Empty() const { return l_->count == 0; }

private:
    Code128Run& Last() { return l_->runs[l_->count - 1]; }
    void Append(const Code128Run& r) {
        if (r.count > 0) l_->runs[l_->count++] = r;
    }

    const std::uint8_t* d_;
    Code128RunList* l_;
    RawClass prevRaw_ = kRawA;  // the start class is never a class of both sets
};

}  // namespace c128sets

KelErr Code128Runs(const std::uint8_t* d, int len, Code128RunList* list) {
    using namespace c128sets;
    list->count = 0;
    list->startClass = kRunB;
    if (len <= 0 || d[0] == 0) return CODE_DAT_E;
    if (len > kMaxRuns - 1) return CODE_DAT_SIZE_E;

    // 1. Character classes, raw runs and the start class.
    RawRun raw[kMaxRuns];
    int rawCount = 0;
    int digits = 0;
    bool control = false;  // a control character came before any lower-case one
    bool lower = false;
    for (int i = 0; i < len; ++i) {
        const std::uint8_t c = d[i];
        if (c > CODE_FNC4) return CODE_DAT_E;
        const RawClass cls = ClassOf(c);
        if (cls == kRawC) ++digits;
        if (c < 0x20 && !lower) control = true;
        if (c >= 0x60 && c < 0x80) lower = true;
        if (i == 3 && digits == 4) list->startClass = kRunC;
        if (control && lower && list->startClass == kRunB) list->startClass = kRunA;
        if (rawCount > 0 && raw[rawCount - 1].cls == cls) {
            ++raw[rawCount - 1].count;
        } else {
            raw[rawCount++] = RawRun{cls, i, 1};
        }
    }

    // 2. Merge the raw runs into the run list.
    Merger m(d, list);
    int i = 0;
    while (i < rawCount) {
        RawRun r = raw[i++];
        RawClass cls = r.cls;
        if (cls == kRawC && r.count < 4) cls = kRawAB;
        if (cls == kRawAB) {
            while (i < rawCount && raw[i].cls != kRawC) {
                r.count += raw[i].count;
                cls = raw[i].cls;
                ++i;
                if (cls != kRawAB) break;
            }
        }
        std::uint16_t set = kRunB;
        switch (cls) {
            case kRawA: set = kRunA; break;
            case kRawBOnly: set = kRunB; break;
            case kRawC: set = kRunC; break;
            case kRawAB:
                if (m.Empty()) set = list->startClass == kRunA ? kRunA : kRunB;
                else set = m.LastSet() == kRunA ? kRunA : kRunB;
                break;
        }
        m.Add(set, r.start, r.count, cls, i == rawCount);
    }
    m.End();
    return 0;
}

KelErr Code128Image(const std::uint8_t* d, int len, const Code128RunList& list, const Options& opt,
                    std::uint8_t* values, int capacity, int* count) {
    using namespace c128sets;
    *count = 0;
    if (list.count == 0 || len <= 0) return CODE_DAT_E;
    int n = 0;
    auto put = [&](int v) {
        if (n >= capacity - 2) return false;
        values[n++] = static_cast<std::uint8_t>(v);
        return true;
    };
    std::uint16_t cur = list.startClass;
    put(StartValue(cur));
    if (opt.gs1) put(102);
    for (int r = 0; r < list.count; ++r) {
        const Code128Run& run = list.runs[r];
        if (run.start < 0 || run.start + (run.cls == kRunShift ? 1 : run.count) > len) return CODE_DAT_E;
        if (run.cls == kRunShift) {
            const std::uint8_t c = d[run.start];
            if (cur != kRunC && InSet(cur, c)) {
                if (!put(ValueIn(cur, c))) return CODE_DAT_SIZE_E;
            } else if (cur == kRunC && c == CODE_FNC1) {
                if (!put(102)) return CODE_DAT_SIZE_E;
            } else if (cur == kRunC) {
                // No SHIFT in set C: change the set.
                cur = run.shiftSet;
                if (!put(CodeValue(cur)) || !put(ValueIn(cur, c))) return CODE_DAT_SIZE_E;
            } else {
                if (!put(98) || !put(ValueIn(run.shiftSet, c))) return CODE_DAT_SIZE_E;
            }
            continue;
        }
        if (run.cls == kRunC) {
            if (cur != kRunC) {
                if (!put(99)) return CODE_DAT_SIZE_E;
                cur = kRunC;
            }
            for (int k = 0; k + 1 < run.count; k += 2) {
                const int a = d[run.start + k] - '0';
                const int b = d[run.start + k + 1] - '0';
                if (!put(a * 10 + b)) return CODE_DAT_SIZE_E;
            }
            if (run.count & 1) return CODE_DAT_E;  // the run list never holds odd C runs
            continue;
        }
        // A single FNC1 is written in the current set, which stays.
        const bool loneFnc1 = run.count == 1 && d[run.start] == CODE_FNC1;
        if (!loneFnc1 && cur != run.cls) {
            cur = run.cls;
            if (!put(CodeValue(cur))) return CODE_DAT_SIZE_E;
        }
        for (int k = 0; k < run.count; ++k) {
            const std::uint8_t c = d[run.start + k];
            int v = 0;
            if (cur == kRunC) {
                v = 102;  // loneFnc1 after a C run
            } else if (InSet(cur, c)) {
                v = ValueIn(cur, c);
            } else {
                return CODE_DAT_E;  // the run list never holds a character outside its set
            }
            if (!put(v)) return CODE_DAT_SIZE_E;
        }
    }
    if (opt.linkage) {
        int v = 0;
        if (opt.linkageCcA) {
            v = cur == kRunA ? 100 : cur == kRunB ? 99 : 101;
        } else {
            v = cur == kRunA ? 99 : cur == kRunB ? 101 : 100;
        }
        if (!put(v)) return CODE_DAT_SIZE_E;
    }
    *count = n;
    return Finish(values, capacity, count, opt.check);
}

KelErr AutoValues(const std::uint8_t* d, int len, const Options& opt, std::uint8_t* values, int capacity,
                  int* count) {
    *count = 0;
    Code128RunList list;
    const KelErr err = Code128Runs(d, len, &list);
    if (err != 0) return err;
    return Code128Image(d, len, list, opt, values, capacity, count);
}

KelErr Finish(std::uint8_t* values, int capacity, int* count, bool check) {
    int n = *count;
    if (n < 1 || n + 2 > capacity) return CODE_DAT_SIZE_E;
    if (check) {
        int sum = values[0];
        for (int i = 1; i < n; ++i) sum += values[i] * i;
        values[n++] = static_cast<std::uint8_t>(sum % 103);
    }
    values[n++] = 106;
    *count = n;
    return 0;
}

}  // namespace kelcode128
