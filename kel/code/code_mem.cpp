// Memory of the barcode module. Blocks come from one allocator so that
// CodeBlkCopy and CodeBlkFree always pair up.
#include "kel/code/code_mem.h"

#include <cstdlib>

#include "kel/code/code.h"

KelErr CodeMemCalloc(std::size_t size, void** out, int /*line*/) {
    *out = std::calloc(size == 0 ? 1 : size, 1);
    return *out != nullptr ? KelErr{0} : KelErr{CODE_MEM_E};
}

KelErr CodeMemFree(void* ptr, int /*line*/) {
    std::free(ptr);
    return 0;
}
