// The mask of a QR Code symbol chosen by the kit: libzint encodes once with a
// fixed mask, and the kit scores the eight masks over that symbol as
// libzint's automatic choice scores them, then rewrites the symbol's data
// modules and format information to the winner.
#pragma once

namespace bc_qrmask {

// libzint's module rows: eight modules to a byte, the first in the lowest bit.
using Row = unsigned char[144];

// `rows` hold a QR Code symbol of `size` modules a side (21..177), masked
// with the mask its format information names. Scores the eight masks (the
// lowest penalty wins, the lower number on a tie) and rewrites the data
// modules and both copies of the format information to the winner; answers
// its number.
int QrMaskChoose(Row* rows, int size);

// The penalties of the eight masks for such a symbol, as the choice scores them.
void QrMaskPenalties(const Row* rows, int size, int penalties[8]);

}  // namespace bc_qrmask
