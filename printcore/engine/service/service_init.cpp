// The engine start of the service build.
#include "kel/code/service/code_service.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/service/printcore_service.h"
#include "quarn/init/qn_library.h"

void PrintcoreServicePlugIn() {
    PrintcoreCodeInstallHookSet(CodeServiceInstall);
    PrintcoreServicePreInitConfine();
}

int32_t PrintcoreServiceInit() {
    PrintcoreServicePlugIn();
    return PrintcoreInit();
}

std::string PrintcoreServiceInitFailureText() { return CQnLibrary::InitFailureText(); }
