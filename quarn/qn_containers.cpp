/*
 * Appends pieces of dump text to a caller's string, keeping what it already holds: the traits
 * found for an analysed type, an address, and an element number.
 */
#include "quarn/qn_containers.h"

#include <cinttypes>
#include <cstdio>

TQuarnResult CQnDataTypeAnalyserBase::Dump(CQnStringBase& out) const {
    out += ",Analysed object:";
    out += analysedName_;
    if (isQnObject_) out += ",IsQnObject == true";
    if (isQnDatatype_) out += ",IsQnDatatype == true";
    if (isQnInterface_) out += ",IsQnInterface == true";
    if (isQnStruct_) out += ",IsQnStruct == true";
    if (isNative_) {
        out += ",IsNative ,";
        out += typeName_;
    }
    if (objectOrInstance_) out += ",object or instance";
    if (pointer_) out += ",pointer";
    if (reference_) out += ",reference";
    if (unclassified_) out += ",Unknown type";
    out += "\r\n";
    return QN_OK;
}

void QnAppendAddress(CQnStringBase& out, const void* address) {
    char work[40];
    // Pads to at least eight hex digits: 0x1234 gives "@0x00001234", and longer addresses appear
    // in full.
    std::snprintf(work, sizeof work, "@0x%8.8" PRIxPTR, reinterpret_cast<std::uintptr_t>(address));
    out += work;
}

void QnAppendElementNumber(CQnStringBase& out, std::int32_t number) {
    char work[24];
    // Ten digits plus a sign column keep numbers aligned: 7 gives " 0000000007", -7 gives
    // "-0000000007".
    std::snprintf(work, sizeof work, "%11.10d", number);
    out += work;
}
