// Text state of the human-readable line, over the graphics text output.
// Internal to the barcode module.
#pragma once

#include <cstdint>

#include "kel/gr/gr.h"

void CodeTextDirSet(TYgrPort* port, std::uint16_t direction);
void CodeTextOffsetSet(TYgrPort* port, int offset);
int CodeTextOffsetGet(const TYgrPort* port);
// The port's character width and height factors.
void CodeTextScaleSet(TYgrPort* port, int sx, int sy);
int CodeTextScaleXGet(const TYgrPort* port);
int CodeTextScaleYGet(const TYgrPort* port);
// True when text can be drawn (the text output is linked in).
bool CodeTextAvailable();
