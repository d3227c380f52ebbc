// The trace writer: the object through which the framework and the engine
// write trace records into a shared trace buffer (by default the global debug
// buffer "LocalDebugTraceBuffer"), its filter mirror, the result map, the
// library's process-wide writer, the tick base of the time classes and the
// framework's bounded formatter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn/qn_object.h"
#include "quarn/qn_string.h"
#include "quarn/trc/trc.h"

// Writer results (a trace buffer result mapped by QnTrcMapResult).
constexpr TQuarnResult QN_TRC_OPENED = 140001;
constexpr TQuarnResult QN_TRC_NOT_EXIST = 140002;
constexpr TQuarnResult QN_TRC_INVALID_PARAM = 140003;
constexpr TQuarnResult QN_TRC_NOT_INIT = 140004;
constexpr TQuarnResult QN_TRC_BAD_ARG = 140009;
constexpr TQuarnResult QN_TRC_OTHER = 140010;
constexpr TQuarnResult QN_TRC_CORRUPT = 140101;
constexpr TQuarnResult QN_TRC_NOT_REG = 140102;
constexpr TQuarnResult QN_TRC_REGISTER = 140103;
constexpr TQuarnResult QN_TRC_FILTERED = 140104;

// The text room of WriteResult's 256-byte parameter list.
constexpr std::uint32_t QN_TRC_RESULT_TEXT_MAX = 242;

TQuarnResult QnTrcMapResult(std::uint32_t trcResult);

class CQnTrcWriterFilter : public CQnObject {
public:
    TrcFilter& Filter() { return filter_; }
    const TrcFilter& Filter() const { return filter_; }
    const char* GetClassName() const override { return "CQnTrcWriterFilter"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    TrcFilter filter_{};
};

class CQnTrcWriter : public CQnObject {
public:
    CQnTrcWriter();
    CQnTrcWriter(const CQnTrcWriter&) = delete;
    CQnTrcWriter& operator=(const CQnTrcWriter&) = delete;
    ~CQnTrcWriter() override;

    // 140001 when the buffer is open, else the mapped failure (reported
    // through the library's writer when there is one).
    TQuarnResult Open(const CQnStringBase& bufferName);
    TQuarnResult OpenLocalDebugTraceBuffer();
    // 0 when nothing was open.
    TQuarnResult Close();
    bool IsOpen() const { return handle_.data != nullptr; }
    // Never fail towards the caller: a record the buffer rejects is dropped. 0.
    TQuarnResult Write(std::uint32_t flags, const CQnString& text, std::uint32_t fileId, std::uint16_t line);
    TQuarnResult WriteRaw(std::uint32_t flags, const char* bytes, std::uint32_t length, std::uint32_t fileId,
                          std::uint16_t line);
    // A two-parameter record: the code and the text (cut to 242 bytes).
    void WriteResult(std::uint32_t severity, const TQuarnResult* code, const char* text, std::uint32_t length,
                     std::uint32_t fileId, std::uint16_t line);

    const CQnTrcWriterFilter& GetFilter() const { return filter_; }
    TrcHandle* GetHandle() { return &handle_; }
    const CQnString& GetBufferName() const { return name_; }

    const char* GetClassName() const override { return "CQnTrcWriter"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    // 0, the TrcInfo code, or 0xFFFF when memory runs out.
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

    // The process-wide handle on the global debug buffer (read by the time
    // classes): 0, 100001 already open, 100000 not openable.
    static TQuarnResult OpenGlobalDebugBuffer();
    // 0, 100004 not open.
    static TQuarnResult CloseGlobalDebugBuffer();
    // The data area of the global debug buffer (null while not open).
    static const std::uint8_t* GlobalDebugBufferData();

private:
    CQnString name_;
    TrcHandle handle_{};
    CQnTrcWriterFilter filter_;
};

// The library's writer (set by the library start, cleared by its end).
CQnTrcWriter* QnLibraryTrcWriterGet();
void QnLibraryTrcWriterSet(CQnTrcWriter* writer);

// The abstract base of the time classes' tick.
class CQnTimeTick : public CQnObject {
public:
    ~CQnTimeTick() override = default;
    // The high-resolution time in nanoseconds.
    static std::uint64_t NowNanoSeconds();
};

// A process-wide object whose operations do nothing.
class CQnDebugTracer {
public:
    CQnDebugTracer() = default;
    virtual ~CQnDebugTracer() = default;
    virtual void Enter() {}
    virtual void Leave() {}
    virtual TQuarnResult Trace(const char*) { return QN_OK; }
    virtual TQuarnResult Flush() { return QN_OK; }
    static CQnDebugTracer& Instance();
};

// Bounded printf-style formatting into the caller's buffer; 0.
TQuarnResult QnFormatString(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
