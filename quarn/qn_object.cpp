// The framework's root classes where they need no strings: the version's
// class version, the character's conversions and the atomic counters. Their
// text forms are in qn_object_format.cpp.
#include "quarn/qn_object.h"

#include <atomic>
#include <cstdlib>

#include "kel/str/str.h"

TQuarnResult CQnVersion::GetVersion(CQnVersion& out) const { return QnStoreVersion(out); }

// ---- character ----

CQnChar::CQnChar(const char* text, TQuarnStringEncoding encoding) {
    if (text == nullptr) return;
    if (encoding == QUARN_ENC_UTF8) {
        // The Kel decoder: an invalid sequence gives 0xFFFFFFFF (and a trace line).
        codePoint_ = *text == '\0' ? 0u : StrChrGetUtf8(text);
    } else if (encoding == QUARN_ENC_CODEPAGE || encoding == QUARN_ENC_UTF16) {
        char16_t unicode = 0;
        codePoint_ = StrChrKovToUni(&unicode, static_cast<std::uint8_t>(text[0])) == 0 ? unicode : 0u;
    }
}

int CQnChar::ToUtf8(char* out) const {
    const int n = StrChrPutUtf8(out, codePoint_);
    out[n] = '\0';
    return n;
}

char* CQnChar::ToUtf8() const {
    char* block = static_cast<char*>(std::calloc(7, 1));
    if (block != nullptr) ToUtf8(block);
    return block;
}

// ---- atomic counters ----

std::int32_t QnAtomicIncrement(std::int32_t* counter) {
    return std::atomic_ref<std::int32_t>(*counter).fetch_add(1) + 1;
}

std::int32_t QnAtomicDecrement(std::int32_t* counter) {
    return std::atomic_ref<std::int32_t>(*counter).fetch_sub(1) - 1;
}
