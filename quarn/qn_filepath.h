// File-system paths held as drive, directory, base name and extension. Parsing
// accepts "/" and "\" as separators and writes "/"; a directory part always
// ends with one separator; a drive prefix ("C:") is kept but means nothing here.
//
// A text that cannot be a path (924 bytes or more with its NUL, or an invalid
// directory) leaves the path empty and marks it refused: callers that take a
// path from outside test IsRefused (and IsTooLong for their message) and
// refuse the request, since the empty path would name something else (the
// current folder, or "no file").
#pragma once

#include "quarn/qn_string.h"

class CQnFilePath : public CQnObject {
public:
    static constexpr std::size_t kMaxTextBytes = 924;  // with the NUL; a longer text is refused

    // Kinds of text: 0 decide by the last character, 1 a file, 2 a directory.
    static constexpr int kKindAuto = 0;
    static constexpr int kKindFile = 1;
    static constexpr int kKindDirectory = 2;

    CQnFilePath() = default;
    CQnFilePath(const CQnString& text, int kind);
    CQnFilePath(const CQnFilePath&) = default;
    CQnFilePath& operator=(const CQnFilePath&) = default;
    ~CQnFilePath() override = default;

    CQnString GetFullPath() const;
    CQnString GetDirectory() const;  // drive + directory
    CQnString GetFileName() const;   // base name [+ "." + extension]
    CQnString GetBaseName() const { return baseName_; }
    CQnString GetExtension() const { return extension_; }
    CQnString GetDrive() const { return drive_; }
    CQnString GetDirectoryPart() const { return directory_; }  // directory without the drive
    bool IsFileNameEmpty() const { return baseName_.IsEmpty(); }
    bool HasFileName() const { return !baseName_.IsEmpty(); }
    // No base name and the directory does not start with a separator.
    bool IsRelativeDirectory() const;
    // No base name and the directory ends with the separator.
    bool IsDirectory() const;
    // The constructor's text was refused: the path is empty. IsTooLong: it
    // was refused for its length (924 bytes or more with its NUL).
    bool IsRefused() const { return refusal_ != Refusal::None; }
    bool IsTooLong() const { return refusal_ == Refusal::TooLong; }

    // 100003 and the path unchanged when name is refused (see IsRefused).
    TQuarnResult SetFileName(const CQnString& name);
    TQuarnResult AppendDirectory(const CQnString& text);
    TQuarnResult AssignCurrentDirectory();
    void SplitOffLastDirectory(CQnString& name);

    static CQnString GetSeparator();
    static void RemoveTrailingSeparator(CQnString& text);
    static void AddTrailingSeparator(CQnString& text);
    static bool IsValid(const CQnString& text);

    const char* GetClassName() const override { return "CQnFilePath"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    enum class Refusal : std::uint8_t { None, TooLong, Invalid };
    void Clear();
    Refusal refusal_ = Refusal::None;
    CQnString directory_;
    CQnString drive_;
    CQnString baseName_;
    CQnString extension_;
};
