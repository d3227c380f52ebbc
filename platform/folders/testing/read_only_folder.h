// A folder a test makes unwritable for the whole of its life, in the way
// that holds for the process's user: as root (whom a folder's mode does not
// stop) a read-only bind mount of the folder on itself, so that writes below
// it fail with EROFS ("Read-only file system"); for another user mode 0555
// (EACCES). Where root may not mount, none can be had: Held() is false and
// Why() says so, for the test to skip. Header only, without GoogleTest.
//
//   kov::testing::ReadOnlyFolder readOnly(root.MakeFolder("log"));
//   if (!readOnly.Held()) GTEST_SKIP() << readOnly.Why();
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kov::testing {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            held_ = ::chmod(folder_.c_str(), 0555) == 0;
            moded_ = held_;
            if (!held_) why_ = "chmod " + folder_ + ": " + std::strerror(errno);
            return;
        }
        if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = "no read-only mount of " + folder_ + " (" + std::strerror(errno) +
                   "), and a folder's mode does not stop root";
            return;
        }
        mounted_ = true;
        held_ = ::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        if (!held_) why_ = "no read-only remount of " + folder_ + " (" + std::strerror(errno) + ")";
    }
    ~ReadOnlyFolder() { Release(); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool Held() const { return held_; }
    const std::string& Why() const { return why_; }
    // Why a file below the folder cannot be made, as the system's error
    // texts word it: EROFS in the system's words, EACCES as platform/folders
    // says it.
    const char* Reason() const { return mounted_ ? "Read-only file system" : "access denied"; }
    // The folder writable again (before the test looks at what was written).
    void Release() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        if (moded_) ::chmod(folder_.c_str(), 0750);
        mounted_ = moded_ = held_ = false;
    }

private:
    std::string folder_;
    std::string why_;
    bool held_ = false;
    bool mounted_ = false;
    bool moded_ = false;
};

}  // namespace kov::testing
