// PrintcoreTest: printgate's test command runs the engine's file-comparison
// self test; its error text is not passed on (the command has none).
#include "printcore/engine/service/printcore_service.h"

int32_t PrintcoreTest(uint32_t* insthdl, const CQnString& testPath) {
    CQnString errorText;
    return PrintcoreTest2(insthdl, testPath, errorText);
}
