// The registered list of the printer back-ends: every record the library
// reads (the printer ids each serves, its slots, the models it recognises).
// A new back-end adds its record here.
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/epson/kovepson.h"
#include "printcore/device/gebe/kovgebe.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/lineprinter/kovlp.h"
#include "printcore/device/r5/kovr5.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace lineprn_backends_detail {

constexpr const KovLinePrnBackendRecord* kRegistered[] = {
    &kKovVirtualBackend, &kKovEpsonBackend, &kKovLinePrinterBackend,
    &kKovR5Backend,      &kKovGebeBackend,  &kKovBixolonBackend,
};

}  // namespace lineprn_backends_detail

constinit const std::span<const KovLinePrnBackendRecord* const> kKovLinePrnBackends =
    lineprn_backends_detail::kRegistered;
