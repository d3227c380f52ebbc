#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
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

namespace service_log_detail {

// The stream buffer of Stream(): collects what is put until a flush hands
// it to the log. Unbuffered in the stream's sense, so that threads that
// share the stream only meet under the lock.
class LogStreamBuf : public std::streambuf {
public:
    explicit LogStreamBuf(ServiceLog& log) : log_(log) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard<std::mutex> guard(lock_);
        pending_.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.append(text, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(lock_);
            text.swap(pending_);
        }
        if (!text.empty()) log_.Write(text);
        return 0;
    }

private:
    ServiceLog& log_;
    std::mutex lock_;
    std::string pending_;
};

}  // namespace service_log_detail

struct ServiceLog::Impl {
    std::string fileName;
    std::int64_t rotateBytes = kRotateBytes;
    std::mutex lock;
    int folder = -1;        // the log folder, opened at the first write
    BeneathLog file;        // the log, kept open between lines
    bool unusable = false;  // the log folder cannot be opened
    int lastRefusal = 0;    // the errno of the last open that failed, said once on standard error
    std::string note;       // what the next file starts with: why the one before was replaced
    int terminal = -1;      // a copy of standard output when it is a terminal
    bool stderrIsTerminal = false;
    std::thread capture;
    int captureRead = -1;
    std::unique_ptr<sld::LogStreamBuf> streamBuf;
    std::unique_ptr<std::ostream> stream;

    std::string Backup() const { return fileName + ".bak"; }

    void CloseFile() {
        if (file.fd >= 0) ::close(file.fd);
        file = BeneathLog();
    }

    // The log, open and still the file under its name (one link, regular,
    // the same inode); size gets its size. A file that was moved away,
    // replaced or given a second name is closed and the log opened again:
    // what stands under the name then and is not the service's own file is
    // moved aside to ".bak". False when no log can be had. Under lock.
    bool Ready(off_t* size) {
        if (file.fd >= 0 && LogStillNamed(folder, fileName, file, size) == 0) return true;
        CloseFile();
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
        file = OpenLogBeneath(folder, fileName, Backup(), false);
        if (file.fd < 0) {
            if (file.error != lastRefusal) {
                lastRefusal = file.error;
                sld::WriteAll(STDERR_FILENO, fileName + " cannot be written: " + BeneathCause(file.error) + "\n");
            }
            return false;
        }
        lastRefusal = 0;
        note += BeneathLogNote(file, fileName, Backup());
        struct stat st{};
        *size = ::fstat(file.fd, &st) == 0 ? st.st_size : 0;
        return true;
    }

    // After a write: a file above the bound becomes ".bak", the next write
    // opens a new one. Another process's log of the same name counts too.
    void RotateWhenFull(off_t size) {
        if (size <= rotateBytes) return;
        CloseFile();
        note += BeneathRotateNote(MoveAsideBeneath(folder, fileName, Backup()), fileName, Backup());
    }

    // To the log; when no log can be had, to standard error instead (unless
    // that is the terminal, which has the text already). False then.
    bool ToLog(std::string_view text) {
        off_t size = 0;
        if (!Ready(&size)) {
            if (terminal < 0 || !stderrIsTerminal) sld::WriteAll(STDERR_FILENO, text);
            return false;
        }
        if (!note.empty()) {
            sld::WriteAll(file.fd, note);
            size += static_cast<off_t>(note.size());
            note.clear();
        }
        sld::WriteAll(file.fd, text);
        RotateWhenFull(size + static_cast<off_t>(text.size()));
        return true;
    }
};

ServiceLog::ServiceLog(std::string fileName, std::int64_t rotateBytes) : impl_(std::make_unique<Impl>()) {
    impl_->fileName = std::move(fileName);
    impl_->rotateBytes = rotateBytes;
    if (::isatty(STDOUT_FILENO) == 1) impl_->terminal = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    impl_->stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
}

ServiceLog::~ServiceLog() {
    if (impl_->stream) impl_->stream->flush();
    StopCapture();
    impl_->CloseFile();
    if (impl_->folder >= 0) ::close(impl_->folder);
    if (impl_->terminal >= 0) ::close(impl_->terminal);
}

void ServiceLog::Write(std::string_view text) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->ToLog(text);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, text);
}

void ServiceLog::Terminal(std::string_view text) {
    // The terminal is fixed at the start: without one, a service's idle
    // marks cost nothing, and never wait for a line the log is writing.
    if (impl_->terminal < 0) return;
    std::lock_guard<std::mutex> guard(impl_->lock);
    sld::WriteAll(impl_->terminal, text);
}

void ServiceLog::Fatal(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    std::lock_guard<std::mutex> guard(impl_->lock);
    const bool logged = impl_->ToLog(text);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, text);
    if (logged && (impl_->terminal < 0 || !impl_->stderrIsTerminal)) sld::WriteAll(STDERR_FILENO, text);
}

std::ostream& ServiceLog::Stream() {
    if (!impl_->stream) {
        impl_->streamBuf = std::make_unique<sld::LogStreamBuf>(*this);
        impl_->stream = std::make_unique<std::ostream>(impl_->streamBuf.get());
    }
    return *impl_->stream;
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
