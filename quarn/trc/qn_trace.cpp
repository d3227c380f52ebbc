// The trace writer and its helpers.
#include "quarn/trc/qn_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace qn_trace_detail {

// Borrowed, not owned: Report and Close write through this pointer, so it must be set to null
// before the writer it points to is destroyed.
CQnTrcWriter* gLibraryWriter = nullptr;
// Set and cleared together with gGlobalHandle. The handle is owned here and deleted by
// CloseGlobalDebugBuffer; the data pointer is only a copy of its data field.
const std::uint8_t* gGlobalData = nullptr;
TrcHandle* gGlobalHandle = nullptr;

constexpr std::uint32_t kFid = 10021;
// Holds exactly the longest list of WriteResult: 2 bytes of count, 4 + 4 for the code, 4 + 242 for
// the text, 256 in all.
constexpr std::size_t kResultArea = 256;

// Without a library writer the report is dropped. A name without a buffer is passed as null, which
// WriteResult records as an empty text.
void Report(std::uint32_t severity, TQuarnResult code, const CQnString& name, std::uint16_t line) {
    CQnTrcWriter* w = gLibraryWriter;
    if (w == nullptr) return;
    const std::size_t n = std::strlen(name.GetText());
    w->WriteResult(severity, &code, name.HasBuffer() ? name.GetText() : nullptr, std::uint32_t(n), kFid, line);
}

// The format must take exactly one unsigned value. The longest use, " InitiatorIDs:%08x", needs 22
// characters and the NUL; anything over 23 characters would be cut.
void AppendFormatted(CQnStringBase& out, const char* format, std::uint32_t value) {
    char text[24];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace qn_trace_detail

// TRC_OPENED is a success but does not map to QN_OK, so callers of Open compare with
// QN_TRC_OPENED. A code without a case becomes QN_TRC_OTHER: 751 gives 140010.
TQuarnResult QnTrcMapResult(std::uint32_t r) {
    switch (r) {
        case 0: return QN_OK;
        case TRC_OPENED: return QN_TRC_OPENED;
        case TRC_ERR_CORRUPT: return QN_TRC_CORRUPT;
        case TRC_ERR_NOT_INIT: return QN_TRC_NOT_INIT;
        case TRC_ERR_PARAM: return QN_TRC_INVALID_PARAM;
        case TRC_ERR_HANDLE: return QN_TRC_NOT_EXIST;
        case TRC_ERR_NOT_REG: return QN_TRC_NOT_REG;
        case TRC_ERR_REGISTER: return QN_TRC_REGISTER;
        case TRC_ERR_FILTERED: return QN_TRC_FILTERED;
        case TRC_ERR_BAD_ARG: return QN_TRC_BAD_ARG;
        case QN_ERR_FAILED: return QN_ERR_FAILED;
        default: return QN_TRC_OTHER;
    }
}

CQnTrcWriter* QnLibraryTrcWriterGet() { return qn_trace_detail::gLibraryWriter; }
void QnLibraryTrcWriterSet(CQnTrcWriter* writer) { qn_trace_detail::gLibraryWriter = writer; }

// ---- filter ----

TQuarnResult CQnTrcWriterFilter::Dump(CQnStringBase& out) const {
    using qn_trace_detail::AppendFormatted;
    const TrcFilterInline& f = filter_.inl;
    out += ",CQnTrcWriterFilter:";
    AppendFormatted(out, "Flags:%08x", f.mode);
    AppendFormatted(out, " Severity:%u", f.severityLimit);
    AppendFormatted(out, " FileIDs:%u", f.fileFirst);
    AppendFormatted(out, ":%u", f.fileSecond);
    AppendFormatted(out, " Lines:%u", f.lineFirst);
    AppendFormatted(out, ":%u", f.lineSecond);
    AppendFormatted(out, " ProcIDs:%u", f.pidFirst);
    AppendFormatted(out, ":%u", f.pidSecond);
    AppendFormatted(out, " ThreadIDs:%u", f.tidFirst);
    AppendFormatted(out, ":%u", f.tidSecond);
    AppendFormatted(out, " InitiatorIDs:%08x", f.initiatorFirst);
    AppendFormatted(out, ":%08x", f.initiatorSecond);
    return QN_OK;
}

// Gives the mode word only, under the same prefix as Dump.
TQuarnResult CQnTrcWriterFilter::DumpCompact(CQnStringBase& out) const {
    out += ",CQnTrcWriterFilter:";
    qn_trace_detail::AppendFormatted(out, "Flags:%08x", filter_.inl.mode);
    return QN_OK;
}

// ---- writer ----

CQnTrcWriter::CQnTrcWriter() { TrcHandleInit(&handle_); }

// A close that fails here may still report through the library's writer, which therefore has to be
// alive or already unset.
CQnTrcWriter::~CQnTrcWriter() { Close(); }

// The filter mirror is a snapshot taken at this moment; a later change of the buffer's filter does
// not reach it until the next Open.
TQuarnResult CQnTrcWriter::Open(const CQnStringBase& bufferName) {
    // An open buffer is closed first, so that its mapping and its trace
    // manager reference are not lost.
    if (IsOpen()) Close();
    char* ascii = nullptr;
    bufferName.GetAsciiCopy(&ascii, nullptr);
    // When no copy of the name could be had, an empty name is tried, so the failure comes back as
    // a result of TrcOpen.
    const KelErr e = TrcOpen(ascii != nullptr ? ascii : "", &handle_);
    CQnStringBase::FreeCopy(ascii);
    // Stored before the reports below, which quote it. It stays set after a failed open, too.
    name_ = bufferName;
    const TQuarnResult mapped = QnTrcMapResult(e);
    if (mapped != QN_OK && mapped != QN_TRC_OPENED) qn_trace_detail::Report(TRC_SEV_WARN, mapped, name_, 2054);
    TrcFilter f;
    const KelErr fe = TrcGetWriterFilter(&handle_, &f);
    if (fe == 0) {
        filter_.Filter() = f;
    } else {
        qn_trace_detail::Report(TRC_SEV_CRITICAL, QnTrcMapResult(fe), name_, 2064);
    }
    return mapped;
}

TQuarnResult CQnTrcWriter::OpenLocalDebugTraceBuffer() { return Open(CQnString(TRC_GLOBAL_BUFFER_NAME)); }

// The handle is reset only when TrcClose succeeds. After a failure IsOpen stays true and Close can
// be called again.
TQuarnResult CQnTrcWriter::Close() {
    KelErr e = 0;
    if (handle_.data != nullptr) {
        e = TrcClose(&handle_);
        if (e == 0) TrcHandleInit(&handle_);
    }
    const TQuarnResult mapped = QnTrcMapResult(e);
    // The library's writer does not report its own failed close, because the record would go
    // through the very handle that failed to close.
    if (mapped != QN_OK && qn_trace_detail::gLibraryWriter != nullptr && qn_trace_detail::gLibraryWriter != this) {
        qn_trace_detail::gLibraryWriter->WriteResult(TRC_SEV_WARN, &mapped, nullptr, 0, qn_trace_detail::kFid, 2124);
    }
    return mapped;
}

// The text ends at its first NUL. The length field has 16 bits, so 65536 would wrap to 0 without
// the check below. The text flag is added here: flags 3 are recorded as 0x13.
TQuarnResult CQnTrcWriter::Write(std::uint32_t flags, const CQnString& text, std::uint32_t fileId,
                                 std::uint16_t line) {
    const char* bytes = text.GetText();
    const std::size_t n = std::strlen(bytes);
    if (n > 0xFFFF) return QN_OK;  // too long for any record: dropped
    TrcMsg m;
    m.text = bytes;
    m.length = std::uint16_t(n);
    m.fileId = fileId;
    m.line = line;
    TrcPut(&handle_, &m, std::uint16_t((flags | TRC_FLAG_TEXT) & 0xFFFF));
    return QN_OK;
}

// Takes the length from the caller, so the bytes may contain NULs. Null bytes are accepted only
// with length 0, which writes an empty record.
TQuarnResult CQnTrcWriter::WriteRaw(std::uint32_t flags, const char* bytes, std::uint32_t length,
                                    std::uint32_t fileId, std::uint16_t line) {
    if (length > 0xFFFF || (bytes == nullptr && length > 0)) return QN_OK;
    TrcMsg m;
    m.text = bytes;
    m.length = std::uint16_t(length);
    m.fileId = fileId;
    m.line = line;
    TrcPut(&handle_, &m, std::uint16_t((flags | TRC_FLAG_TEXT) & 0xFFFF));
    return QN_OK;
}

// Builds the list in a local area, each parameter as length, type and bytes. With "ABC" it is 2 +
// 8 + 4 + 3 = 17 bytes long. A null code is recorded as 0.
void CQnTrcWriter::WriteResult(std::uint32_t severity, const TQuarnResult* code, const char* text,
                               std::uint32_t length, std::uint32_t fileId, std::uint16_t line) {
    std::uint8_t area[qn_trace_detail::kResultArea];
    std::uint32_t len = 0;
    // The count must match the two appends below; for a null text the second one is still made,
    // with length 0.
    TrcParamCount(area, sizeof area, 2, &len);
    const std::uint32_t value = code != nullptr ? *code : 0;
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_VALUE32, &value, 4);
    if (text == nullptr) length = 0;
    // A longer text is cut to the room that is left.
    if (length > QN_TRC_RESULT_TEXT_MAX) length = QN_TRC_RESULT_TEXT_MAX;
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_TEXT, text, std::uint16_t(length));
    TrcMsg m;
    m.text = area;
    m.length = std::uint16_t(len);
    m.fileId = fileId;
    m.descriptor = 0x70003;
    m.line = line;
    // Only the low four bits of the severity are kept, so that it cannot change the flag bits
    // above them.
    TrcPut(&handle_, &m, std::uint16_t(((severity & 0xF) | TRC_FLAG_PARAMS)));
}

// Returns TrcInfo's codes unmapped. On an error, or when no buffer has the name, out already holds
// the prefix.
TQuarnResult CQnTrcWriter::DumpCompact(CQnStringBase& out) const {
    out += ",CQnTrcWriter:";
    std::uint32_t count = 0;
    // The first call, without an array, gets the count to allocate for; the second fills the
    // entries.
    KelErr e = TrcInfo(nullptr, &count);
    if (e != 0) return e;
    std::unique_ptr<TrcInfoEntry[]> entries(new (std::nothrow) TrcInfoEntry[count == 0 ? 1 : count]);
    if (!entries) return 0xFFFF;
    e = TrcInfo(entries.get(), &count);
    if (e != 0) return e;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(entries[i].name, name_.GetText()) != 0) continue;
        out += "TrcName:";
        out += name_;
        qn_trace_detail::AppendFormatted(out, " Size:%u", entries[i].dataSize);
    }
    return QN_OK;
}

// One handle per process: a second open is refused, not counted. Until the open succeeds the
// unique_ptr owns the handle and frees it on failure.
TQuarnResult CQnTrcWriter::OpenGlobalDebugBuffer() {
    namespace d = qn_trace_detail;
    if (d::gGlobalData != nullptr || d::gGlobalHandle != nullptr) return QN_ERR_ALREADY;
    auto handle = std::make_unique<TrcHandle>();
    if (TrcOpen(TRC_GLOBAL_BUFFER_NAME, handle.get()) != TRC_OPENED) return QN_ERR_FAILED;
    d::gGlobalData = handle->data;
    d::gGlobalHandle = handle.release();
    return QN_OK;
}

TQuarnResult CQnTrcWriter::CloseGlobalDebugBuffer() {
    namespace d = qn_trace_detail;
    if (d::gGlobalData == nullptr || d::gGlobalHandle == nullptr) return QN_ERR_NOT_INIT;
    // Cleared before the buffer is closed, so that GlobalDebugBufferData no longer hands out the
    // address. Pointers fetched earlier must not be used after this.
    d::gGlobalData = nullptr;
    TrcClose(d::gGlobalHandle);
    delete d::gGlobalHandle;
    d::gGlobalHandle = nullptr;
    return QN_OK;
}

const std::uint8_t* CQnTrcWriter::GlobalDebugBufferData() { return qn_trace_detail::gGlobalData; }

std::uint64_t CQnTimeTick::NowNanoSeconds() {
    std::uint64_t t = 0;
    TrcGetTimeNs(&t);
    return t;
}

// Created on the first call; later calls return the same object.
CQnDebugTracer& CQnDebugTracer::Instance() {
    static CQnDebugTracer tracer;
    return tracer;
}

// Output that does not fit is cut and still terminated: "abcdef-42" in 8 bytes becomes "abcdef-".
// The result is 0 in that case too, so the caller cannot tell. With a null argument or size 0 the
// buffer is left untouched.
TQuarnResult QnFormatString(char* buffer, std::size_t size, const char* format, ...) {
    if (buffer == nullptr || size == 0 || format == nullptr) return QN_OK;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return QN_OK;
}
