// SYS: loading libraries by name. An absolute path is loaded as it stands; a
// bare name (or the base name of a Windows-form path, "kovhal.dll" becoming
// "libkovhal.so") from the configured library folder, then from the program's
// folder. Each step writes a SYS trace line at level 5 (a failed load at 2).
#pragma once

void* SysDllOpen(const char* fileName);
void* SysDllSym(void* module, const char* symbol);
void SysDllClose(void* module);
