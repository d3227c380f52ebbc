// Source positions and the framework's exception classes.
#pragma once

#include <cstdint>

#include "quarn/qn_object.h"

// A numeric source file id and a line number, as trace records carry them.
class CQnSourcePos : public CQnObject {
public:
    CQnSourcePos(const std::uint32_t& fileId, const std::uint16_t& lineNo) : fileId_(fileId), lineNo_(lineNo) {}
    CQnSourcePos(const CQnSourcePos&) = default;
    CQnSourcePos& operator=(const CQnSourcePos&) = default;
    std::uint32_t GetFileId() const { return fileId_; }
    std::uint16_t GetLineNo() const { return lineNo_; }
    const char* GetClassName() const override { return "CQnSourcePos"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::uint32_t fileId_;
    std::uint16_t lineNo_;
};

// Raised where no result code can be returned; thrown and caught by value.
class CQnException : public CQnObject {
public:
    explicit CQnException(const CQnSourcePos& pos) : pos_(pos) {}
    CQnException(const CQnException&) = default;
    ~CQnException() override = default;
    const CQnSourcePos& GetSourcePos() const { return pos_; }
    const char* GetClassName() const override { return "CQnException"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override { return CQnException::DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    CQnSourcePos pos_;
};

// A failure of a Kel operation, with its 16-bit Kel code.
class CQnKelException : public CQnException {
public:
    CQnKelException(const CQnSourcePos& pos, std::uint16_t kelCode) : CQnException(pos), kelCode_(kelCode) {}
    CQnKelException(const CQnKelException&) = default;
    ~CQnKelException() override = default;
    std::uint16_t GetKelCode() const { return kelCode_; }
    const char* GetClassName() const override { return "CQnKelException"; }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::uint16_t kelCode_;
};

// Source file ids of the framework's files, as used in positions and trace records.
constexpr std::uint32_t QN_FILEID_LIBRARY = 10006;
constexpr std::uint32_t QN_FILEID_FILE = 10011;
constexpr std::uint32_t QN_FILEID_STRING = 10013;
constexpr std::uint32_t QN_FILEID_LIBRARY_TRACE = 10014;
constexpr std::uint32_t QN_FILEID_MUTEX = 10017;
constexpr std::uint32_t QN_FILEID_SEMAPHORE = 10019;
constexpr std::uint32_t QN_FILEID_THREAD = 10020;
constexpr std::uint32_t QN_FILEID_RESOURCE_MGR = 10025;
