// Memory of the barcode module: Kel memory pool 1, so that CodeBlkCopy and
// CodeBlkFree always pair up and the pool statistics see the code blocks.
#include "kel/code/code_mem.h"

#include "kel/code/code.h"
#include "kel/mem/mem.h"

KelErr CodeMemCalloc(std::size_t size, void** out, int line) {
    *out = nullptr;
    const KelErr err = MemCallocDbg(MEM_POOL_HU, size == 0 ? 1 : size, out, "codeblk.c", line);
    if (err != 0 || *out == nullptr) return err != 0 ? err : KelErr{CODE_MEM_E};
    return 0;
}

KelErr CodeMemFree(void* ptr, int line) { return ptr != nullptr ? MemFreeDbg(MEM_POOL_HU, ptr, "codeblk.c", line) : KelErr{0}; }
