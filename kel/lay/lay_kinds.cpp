// The text, simple-text and clock slots of the kind-handler table (their
// handlers live in the text module of this folder, lay_text.h).
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/lay/lay_text.h"

namespace laycore {

void TextKindsFill(TYlayShowFn* kinds) {
    kinds[LAY_FTYP_TEXT] = &LayText;
    kinds[LAY_FTYP_TEXT5] = &LayText;
    kinds[LAY_FTYP_TEXTSIMPLE] = &LayTextSimple;
    kinds[LAY_FTYP_UHR] = &LayFeldUhr;
}

}  // namespace laycore
