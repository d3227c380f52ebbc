/*
 * Splits a path text once, in the constructor, into drive, directory, base name and extension, and
 * joins the parts again on request. The other methods work on the stored parts and rely on "/"
 * being the separator and on a non-empty directory ending with it. A refused text leaves the parts
 * empty and sets refusal_, which SetFileName checks on a temporary path before it takes anything
 * over.
 */
#include "quarn/qn_filepath.h"

#include <unistd.h>

#include <string>

#include "quarn/qn_exception.h"

namespace qnfilepath_detail {

constexpr char kSeparator = '/';

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace qnfilepath_detail

CQnFilePath::CQnFilePath(const CQnString& text, int kind) {
    std::uint32_t size = 0;
    text.GetSize(size);
    // Tested before any part is filled, so returning here leaves an empty path. A size of 923
    // passes and 924 is refused.
    if (size >= kMaxTextBytes) {
        refusal_ = Refusal::TooLong;
        return;
    }
    std::string work(text.GetText());
    const bool isDirectory =
        kind == kKindDirectory || (kind == kKindAuto && !work.empty() && qnfilepath_detail::IsSeparator(work.back()));
    for (char& c : work) {
        if (qnfilepath_detail::IsSeparator(c)) c = qnfilepath_detail::kSeparator;
    }
    // Traced for "C:\a\b.tar.gz" as a file: the separators become "C:/a/b.tar.gz", the drive takes
    // "C:", the directory "/a/", the base name "b.tar" and the extension "gz", because the split
    // is at the last dot.
    const std::size_t colon = work.find(':');
    if (colon != std::string::npos) {
        drive_ = (work.substr(0, colon) + ":").c_str();
        work.erase(0, colon + 1);
    }
    if (isDirectory) {
        directory_ = work.c_str();
    } else {
        const std::size_t slash = work.rfind(qnfilepath_detail::kSeparator);
        const std::string dir = slash == std::string::npos ? std::string() : work.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? work : work.substr(slash + 1);
        if (!name.empty() && name[0] == '.') name.clear();  // ".profile", "." and ".." name no file
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) {
            baseName_ = name.c_str();
        } else {
            baseName_ = name.substr(0, dot).c_str();
            std::string ext = name.substr(dot + 1);
            std::erase(ext, '.');
            extension_ = ext.c_str();
        }
        directory_ = dir.c_str();
    }
    // A bare file name such as "b.txt" has no directory and must skip this step, or the added "/"
    // would move it to the root.
    if (kind == kKindDirectory || !directory_.IsEmpty()) {
        AddTrailingSeparator(directory_);
        // Adding the separator replaces just one that is already there, so "a//" is still "a//" at
        // this point and is refused for its double separator.
        if (!IsValid(directory_)) {
            Clear();
            refusal_ = Refusal::Invalid;
        }
    }
}

void CQnFilePath::Clear() {
    directory_.Release();
    drive_.Release();
    baseName_.Release();
    extension_.Release();
}

CQnString CQnFilePath::GetFullPath() const {
    CQnString full = drive_ + directory_ + baseName_;
    if (!extension_.IsEmpty()) full = full + "." + extension_;
    return full;
}

CQnString CQnFilePath::GetDirectory() const { return drive_ + directory_; }

CQnString CQnFilePath::GetFileName() const {
    if (extension_.IsEmpty()) return baseName_;
    return baseName_ + "." + extension_;
}

bool CQnFilePath::IsRelativeDirectory() const {
    if (!baseName_.IsEmpty()) return false;
    const char first = directory_.GetText()[0];
    return !qnfilepath_detail::IsSeparator(first);
}

bool CQnFilePath::IsDirectory() const {
    if (!baseName_.IsEmpty() || directory_.IsEmpty()) return false;
    const std::string dir(directory_.GetText());
    return dir.back() == '/';
}

TQuarnResult CQnFilePath::SetFileName(const CQnString& name) {
    try {
        if (name.IsEmpty()) {
            baseName_.Release();
            extension_.Release();
            return QN_OK;
        }
        // Parsed into a separate object, so a refusal cannot leave this path half changed. Base
        // name and extension are taken over; a directory in name is ignored.
        const CQnFilePath parsed(name, kKindFile);
        if (parsed.IsRefused()) return QN_ERR_INVALID_ARG;
        baseName_ = parsed.baseName_;
        extension_ = parsed.extension_;
    } catch (const CQnException&) {
        return QN_ERR_INVALID_ARG;
    }
    return QN_OK;
}

// "sub" and "sub/" give the same result: "/a/" becomes "/a/sub/".
TQuarnResult CQnFilePath::AppendDirectory(const CQnString& text) {
    if (!IsValid(text)) return QN_ERR_INVALID_ARG;
    CQnString part(text);
    RemoveTrailingSeparator(part);
    part += GetSeparator();
    directory_ += part;
    return QN_OK;
}

TQuarnResult CQnFilePath::AssignCurrentDirectory() {
    char buffer[384];
    // getcwd fails when the folder name with its NUL does not fit the buffer; the path then stays
    // as it was.
    if (getcwd(buffer, sizeof buffer) == nullptr) return QN_ERR_FAILED;
    *this = CQnFilePath(CQnString(buffer), kKindDirectory);
    return QN_OK;
}

// Moves the last folder out of the directory: "/a/b/" is trimmed to "/a/b", name receives "b" and
// "/a/" remains.
void CQnFilePath::SplitOffLastDirectory(CQnString& name) {
    RemoveTrailingSeparator(directory_);
    const std::string dir(directory_.GetText());
    const std::size_t slash = dir.rfind(qnfilepath_detail::kSeparator);
    if (slash == std::string::npos) {
        name.Release();
        return;
    }
    name = dir.substr(slash + 1).c_str();
    directory_ = dir.substr(0, slash + 1).c_str();
}

CQnString CQnFilePath::GetSeparator() { return CQnString("/"); }

void CQnFilePath::RemoveTrailingSeparator(CQnString& text) {
    const std::uint32_t length = text.GetLength();
    if (length == 0) return;
    const std::uint32_t last = text.GetCharAt(length - 1).GetCodePoint();
    if (last == '/' || last == '\\') text.Remove(length - 1, 1);
}

void CQnFilePath::AddTrailingSeparator(CQnString& text) {
    RemoveTrailingSeparator(text);
    text += GetSeparator();
}

bool CQnFilePath::IsValid(const CQnString& text) {
    const char* p = text.GetText();
    if (*p == '\0') return false;
    bool previousSeparator = false;
    for (; *p != '\0'; ++p) {
        // Compared as unsigned, since the bytes of UTF-8 text above 127 would be negative in a
        // signed char and fall under the limit of 32.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 32 || c == '"' || c == '<' || c == '>' || c == '|') return false;
        const bool separator = qnfilepath_detail::IsSeparator(static_cast<char>(c));
        if (separator && previousSeparator) return false;
        previousSeparator = separator;
    }
    return true;
}

TQuarnResult CQnFilePath::Dump(CQnStringBase& out) const {
    out += ",CQnFilePath:";
    return DumpCompact(out);
}

TQuarnResult CQnFilePath::DumpCompact(CQnStringBase& out) const {
    out += ",CQnFilePath::";
    out += GetFullPath();
    return QN_OK;
}
