// The binding of the drawer library to the hardware library libkovhal.so.
//
// The library is loaded by absolute path from the library folder
// (KOV_LIB_DIR, else the program's own folder) and its drawer calls are
// looked up by name. Without it every call fails and the reason is kept, so
// that drawers of types 1 and 2 answer 111 and the console can say why.
#pragma once

#include <string>

namespace drawerhub {

constexpr char kDrawerHalLibraryName[] = "libkovhal.so";

// Loads the library unless it is loaded (the drawer library calls this at
// each first Init); true when the three drawer calls are bound.
bool DrawerHalBind();
bool DrawerHalBound();
// Why the library is not bound (empty while bound or not tried yet).
std::string DrawerHalUnboundReason();
// Unloads the library so that the next DrawerHalBind loads it again (tests).
void DrawerHalUnbind();

// The drawer calls; a non-zero result when the library is not bound.
int DrawerHalCasOn(int port);
int DrawerHalCasOff(int port);
// 0 and the state (1 open, 0 closed) on success.
int DrawerHalCasState(int port, int* state);

}  // namespace drawerhub
