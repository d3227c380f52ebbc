// Whole-record checks of the records a back-end fills: one assertion names
// every field that differs.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "printcore/device/kovlineprn.h"

namespace kov::backend_test {

// One compared value; narrower record fields widen to int, so one type serves them all. name is
// only pointed to and must outlive the check, as a string literal does.
struct RecordField {
    const char* name;
    int got;
    int want;
};

// Goes through the whole list before it decides, so a single failure shows all the differences at
// once, for example "differs in minor 3 (want 4)". An empty list succeeds.
inline ::testing::AssertionResult FieldsAre(std::initializer_list<RecordField> fields) {
    std::string differences;
    for (const RecordField& f : fields)
        if (f.got != f.want)
            differences += std::string(" ") + f.name + " " + std::to_string(f.got) + " (want " + std::to_string(f.want) + ")";
    if (differences.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "differs in" << differences;
}

// The expected values come in the order major, minor, byte2, byte3, build; all are plain ints, so
// the compiler will not notice two that are swapped.
inline ::testing::AssertionResult VersionIs(const KovLinePrnVersion& v, int major, int minor, int byte2, int byte3,
                                            int build) {
    return FieldsAre({{"major", v.major, major},
                      {"minor", v.minor, minor},
                      {"byte2", v.byte2, byte2},
                      {"byte3", v.byte3, byte3},
                      {"build", v.build, build}});
}

// Compares through FieldsAre as VersionIs does, with the same care needed for the order of the int
// arguments.
inline ::testing::AssertionResult IdIs(const KovLinePrnId& id, int kind, int resolution, int widthClass, int setByte,
                                       int dotsPerLine) {
    return FieldsAre({{"kind", id.kind, kind},
                      {"resolution", id.resolution, resolution},
                      {"widthClass", id.widthClass, widthClass},
                      {"setByte", id.setByte, setByte},
                      {"dotsPerLine", id.dotsPerLine, dotsPerLine}});
}

}  // namespace kov::backend_test
