#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"

namespace kov::reqserver {

namespace service_log_detail {

void WriteAll(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace service_log_detail

namespace sld = service_log_detail;

struct ServiceLog::Impl {
    std::string fileName;
    std::int64_t rotateBytes = kRotateBytes;
    std::mutex lock;
    int folder = -1;  // the log folder, opened at the first write
    int file = -1;
    bool unusable = false;  // the log folder or file cannot be opened
    int terminal = -1;      // a copy of standard output when it is a terminal
    bool stderrIsTerminal = false;
    std::thread capture;
    int captureRead = -1;

    // Opens the log when needed, renaming a file above the bound to ".bak"
    // first; false when it cannot be opened. Under lock.
    bool Open() {
        if (file >= 0) return true;
        if (unusable) return false;
        if (folder < 0) {
            const std::string path = FolderGet(Folder::Logs);
            FolderEnsure(path);
            folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) {
                unusable = true;
                return false;
            }
        }
        file = OpenBeneath(folder, fileName, Beneath::Append);
        if (file < 0) {
            file = -1;
            unusable = true;
            return false;
        }
        return true;
    }

    // After a write: a file above the bound becomes ".bak", the next write
    // opens a new one. Another process's log of the same name counts too.
    void RotateWhenFull() {
        struct stat st{};
        if (::fstat(file, &st) != 0 || st.st_size <= rotateBytes) return;
        ::close(file);
        file = -1;
        const std::string backup = fileName + ".bak";
        if (::renameat(folder, fileName.c_str(), folder, backup.c_str()) != 0) {
            ::unlinkat(folder, fileName.c_str(), 0);
        }
    }

    void ToLog(std::string_view text) {
        if (!Open()) return;
        sld::WriteAll(file, text);
        RotateWhenFull();
    }
};

ServiceLog::ServiceLog(std::string fileName, std::int64_t rotateBytes) : impl_(std::make_unique<Impl>()) {
    impl_->fileName = std::move(fileName);
    impl_->rotateBytes = rotateBytes;
    if (::isatty(STDOUT_FILENO) == 1) impl_->terminal = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    impl_->stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
}

ServiceLog::~ServiceLog() {
    StopCapture();
    if (impl_->file >= 0) ::close(impl_->file);
    if (impl_->folder >= 0) ::close(impl_->folder);
    if (impl_->terminal >= 0) ::close(impl_->terminal);
}

void ServiceLog::Write(std::string_view text) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->ToLog(text);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, text);
}

void ServiceLog::Terminal(std::string_view text) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, text);
}

void ServiceLog::Fatal(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->ToLog(text);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, text);
    if (impl_->terminal < 0 || !impl_->stderrIsTerminal) sld::WriteAll(STDERR_FILENO, text);
}

bool ServiceLog::CaptureStandardOutput() {
    if (impl_->capture.joinable()) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::cout.flush();
    std::fflush(stdout);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    impl_->captureRead = fds[0];
    impl_->capture = std::thread([this] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(impl_->captureRead, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            Write(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    });
    return true;
}

void ServiceLog::StopCapture() {
    if (!impl_->capture.joinable()) return;
    std::cout.flush();
    std::fflush(stdout);
    // Standard output leaves the pipe: the reader sees its end once all is read.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    } else {
        ::close(STDOUT_FILENO);
    }
    impl_->capture.join();
    ::close(impl_->captureRead);
    impl_->captureRead = -1;
}

std::string ServiceLog::Path() const {
    return FolderGet(Folder::Logs) + "/" + impl_->fileName;
}

}  // namespace kov::reqserver
