/*
 * Keeps received bytes in a circular queue over memory that the caller supplies, and searches them
 * for delimiters without taking them out. The write and read positions wrap at the end pointer; a
 * separate count tells a full ring from an empty one, since the two positions are equal in both
 * cases. Nothing here locks, so an owner with several threads must guard push, pop, search and
 * clear alike.
 */
#include "printcore/device/basecom/basecom.h"

#include <cstdio>
#include <cstring>

CBaseCom::CBaseCom() {
    std::printf("%s %s %s line:%d %s %s\n", instanceName_, "basecom", "CBaseCom::CBaseCom", 94, BASECOM_VERSION_TEXT,
                BASECOM_VERSION);
    std::fflush(stdout);
}

CBaseCom::~CBaseCom() = default;

void CBaseCom::RingInit(std::uint8_t* memory, std::uint16_t size) {
    ringStart_ = memory;
    ringSize_ = size;
    ringEnd_ = memory != nullptr ? memory + size : nullptr;
    writePos_ = memory;
    readPos_ = memory;
    ringCount_ = 0;
}

bool CBaseCom::RingPush(const std::uint8_t* bytes, std::size_t n) {
    if (ringStart_ == nullptr) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // Tested for each byte, so 20 bytes pushed into an empty ring of 12 leave the first 12
        // stored and return false.
        if (ringCount_ >= ringSize_) return false;
        *writePos_ = bytes[i];
        if (++writePos_ == ringEnd_) writePos_ = ringStart_;
        ++ringCount_;
    }
    return true;
}

bool CBaseCom::RingPop(std::uint8_t* buffer, std::size_t n) {
    // All or nothing: asking for 4 bytes while 3 wait changes neither the position nor the count.
    if (ringStart_ == nullptr || ringCount_ < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        buffer[i] = *readPos_;
        if (++readPos_ == ringEnd_) readPos_ = ringStart_;
    }
    ringCount_ = static_cast<std::uint16_t>(ringCount_ - n);
    return true;
}

void CBaseCom::ClearReadRing() {
    errorCode_ = BASECOM_ERR_NONE;
    ringCount_ = 0;
    writePos_ = ringStart_;
    readPos_ = ringStart_;
}

void CBaseCom::RingFind(const std::uint8_t* delimiters, std::uint16_t* const* positions, int count) const {
    for (int d = 0; d < count; ++d)
        if (positions[d] != nullptr) *positions[d] = 0;
    if (ringStart_ == nullptr) return;
    // Counts the delimiters still to be found, so the scan can end before the last waiting byte.
    int open = 0;
    for (int d = 0; d < count; ++d) open += positions[d] != nullptr;
    const std::uint8_t* p = readPos_;
    for (std::uint16_t i = 0; i < ringCount_ && open > 0; ++i) {
        for (int d = 0; d < count; ++d) {
            // A position of 0 means not found yet, so later matches do not replace the first. Two
            // equal delimiters both get the same position.
            if (positions[d] != nullptr && *positions[d] == 0 && *p == delimiters[d]) {
                *positions[d] = static_cast<std::uint16_t>(i + 1);
                --open;
            }
        }
        if (++p == ringEnd_) p = ringStart_;
    }
}

void CBaseCom::FindDelimiters3(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2,
                               std::uint8_t d3, std::uint16_t* pos3) {
    const std::uint8_t delimiters[3] = {d1, d2, d3};
    std::uint16_t* const positions[3] = {pos1, pos2, pos3};
    RingFind(delimiters, positions, 3);
}

void CBaseCom::FindDelimiters2(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2) {
    const std::uint8_t delimiters[2] = {d1, d2};
    std::uint16_t* const positions[2] = {pos1, pos2};
    RingFind(delimiters, positions, 2);
}
