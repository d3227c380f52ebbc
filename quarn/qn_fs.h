// Directory listing, file queries, open files and special folders in terms of
// CQnFilePath.
#pragma once

#include <cstdint>

#include "quarn/qn_filepath.h"
#include "quarn/qn_time.h"

class CQnFsDirEntry : public CQnObject {
public:
    CQnString GetName() const { return name_; }
    CQnTime GetLastModified() const { return lastModified_; }  // local time as seconds since 1970
    bool IsFile() const { return !isDirectory_; }
    const char* GetClassName() const override { return "CQnFsDirEntry"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    friend class CQnFs;
    CQnString name_;
    CQnTime lastModified_;
    bool isDirectory_ = false;
};

class CQnFs : public CQnObject {
public:
    CQnFs() = default;
    CQnFs(const CQnFs&) = delete;
    CQnFs& operator=(const CQnFs&) = delete;
    ~CQnFs() override;

    // Opens a listing of a directory path; 100003 for a file path, 100000 when it cannot be listed.
    TQuarnResult OpenDir(const CQnFilePath& path, const CQnSecCon& secCon);
    TQuarnResult PrepareReadDir() { return QN_ERR_NOT_SUPPORTED; }
    // The next entry ("." and ".." included); 100000 at the end or without a listing.
    TQuarnResult ReadDir(CQnFsDirEntry& entry);
    TQuarnResult CloseDir();

    static bool Exists(const CQnFilePath& path, const CQnSecCon& secCon, int isFile);
    // kind 1 a file, 0 a directory path, other kinds remove the directory without the path test.
    static TQuarnResult Delete(const CQnFilePath& path, int kind);
    static TQuarnResult GetFileSize(const CQnFilePath& path, std::uint64_t& size, int isFile);
    static TQuarnResult GetLastModified(const CQnFilePath& path, CQnTime& time, int isFile);

    const char* GetClassName() const override { return "CQnFs"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    TQuarnResult NextRecord(CQnFsDirEntry& entry, bool& valid);
    CQnFilePath directory_;
    void* search_ = nullptr;  // DIR* of the open listing
    struct FindData;
    FindData* findData_ = nullptr;
    bool firstEntry_ = false;
};

class CQnFile : public CQnObject {
public:
    static constexpr int kModeReadOnly = 0;
    static constexpr int kModeReadWrite = 1;

    // Throws CQnException (10011, 77) when the path names a directory.
    CQnFile(const CQnFilePath& path, const CQnSecCon& secCon);
    CQnFile(const CQnFile&) = delete;
    CQnFile& operator=(const CQnFile&) = delete;
    ~CQnFile() override;

    // The file must exist (100002). Mode 1 read and write without sharing, other
    // modes read with sharing; 180106 when another opener conflicts.
    TQuarnResult Open(int mode, int append);
    TQuarnResult Read(void* buffer, const std::int64_t& ignored, const std::int64_t& count, std::int64_t& countOut);
    TQuarnResult Write(const void* buffer, const std::int64_t& count, std::int64_t& countOut);
    TQuarnResult Seek(std::int64_t offset, int origin);
    TQuarnResult Tell(std::int64_t& position) const;
    TQuarnResult Close();
    bool IsOpen() const { return *handle_ >= 0; }

    const char* GetClassName() const override { return "CQnFile"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    CQnFilePath path_;
    CQnSecCon secCon_;
    int* handle_;
    int mode_ = kModeReadOnly;
};

constexpr int QN_SPECIAL_FOLDER_COMMON_APPDATA = 1;
constexpr int QN_SPECIAL_FOLDER_TEMP = 2;
// Kind 1: the all-users data folder; kind 2: the temporary folder; as directory paths.
TQuarnResult QnGetSpecialFolder(int kind, CQnFilePath& path);

// Parses an unsigned decimal number: 0, 5003 not a digit, 5001 overflow.
std::uint16_t QnParseUInt32(const char* text, std::uint32_t& value);
