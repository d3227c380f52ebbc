#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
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

// How long the writer of Stream() gathers what comes after a flush before
// it writes: a busy service's lines of a few milliseconds go out in one
// write, off the path of its requests.
constexpr std::int64_t kGatherNs = 5'000'000;

// What Stream() collects: text put by any thread; a flush releases what was
// put so far to the writer thread.
struct StreamQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::string text;         // put, not yet written
    std::size_t flushed = 0;  // the part of text that a flush released
    bool idle = false;        // the writer waits for a flush without limit
    bool stop = false;

    // Everything put so far, released and taken out (the stream flushed).
    std::string TakeAll() {
        std::lock_guard<std::mutex> guard(lock);
        flushed = text.size();
        return TakeFlushed();
    }

    // The released text, taken out. Under lock.
    std::string TakeFlushed() {
        std::string out = text.substr(0, flushed);
        text.erase(0, flushed);
        flushed = 0;
        return out;
    }
};

// The stream buffer of Stream(): unbuffered in the stream's sense, so that
// threads that share the stream only meet under the queue's lock, and a
// flush costs the flushing thread no system call (but the wake of an idle
// writer).
class LogStreamBuf : public std::streambuf {
public:
    explicit LogStreamBuf(StreamQueue& queue) : queue_(queue) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard<std::mutex> guard(queue_.lock);
        queue_.text.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard<std::mutex> guard(queue_.lock);
        queue_.text.append(text, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        std::lock_guard<std::mutex> guard(queue_.lock);
        queue_.flushed = queue_.text.size();
        if (queue_.idle && queue_.flushed > 0) {
            queue_.idle = false;
            queue_.wake.notify_one();
        }
        return 0;
    }

private:
    StreamQueue& queue_;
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
    sld::StreamQueue queue;  // Stream()'s text, written by the writer thread
    std::unique_ptr<sld::LogStreamBuf> streamBuf;
    std::unique_ptr<std::ostream> stream;
    std::thread writer;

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

    // Writes what Stream() released (all that was put when all is set),
    // before anything written after it. Under lock.
    void DrainStream(bool all = false) {
        std::string text;
        if (all) {
            text = queue.TakeAll();
        } else {
            std::lock_guard<std::mutex> guard(queue.lock);
            text = queue.TakeFlushed();
        }
        if (text.empty()) return;
        ToLog(text);
        if (terminal >= 0) sld::WriteAll(terminal, text);
    }

    // The writer of Stream(): it gathers for a few milliseconds, then
    // writes all released text at once; a while without a flush and it
    // waits for the next one (whose flush wakes it) without limit. A busy
    // service's flushes so never wake it.
    void WriterLoop() {
        std::unique_lock<std::mutex> held(queue.lock);
        while (!queue.stop) {
            ClockWaitFor(queue.wake, held, sld::kGatherNs, [this] { return queue.stop; });
            if (queue.flushed > 0) {
                held.unlock();
                {
                    std::lock_guard<std::mutex> guard(lock);
                    DrainStream();
                }
                held.lock();
                continue;
            }
            queue.idle = true;
            ClockWaitFor(queue.wake, held, -1, [this] { return queue.stop || !queue.idle; });
        }
    }

    // Ends the writer; what was put and not yet written is written.
    void StopWriter() {
        if (!writer.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            queue.stop = true;
            queue.wake.notify_one();
        }
        writer.join();
        std::lock_guard<std::mutex> guard(lock);
        DrainStream(true);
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
    impl_->StopWriter();
    StopCapture();
    impl_->CloseFile();
    if (impl_->folder >= 0) ::close(impl_->folder);
    if (impl_->terminal >= 0) ::close(impl_->terminal);
}

void ServiceLog::Write(std::string_view text) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->DrainStream();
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
    impl_->DrainStream(true);
    const bool logged = impl_->ToLog(text);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, text);
    if (logged && (impl_->terminal < 0 || !impl_->stderrIsTerminal)) sld::WriteAll(STDERR_FILENO, text);
}

std::ostream& ServiceLog::Stream() {
    if (!impl_->stream) {
        impl_->streamBuf = std::make_unique<sld::LogStreamBuf>(impl_->queue);
        impl_->stream = std::make_unique<std::ostream>(impl_->streamBuf.get());
        impl_->writer = std::thread([this] { impl_->WriterLoop(); });
    }
    return *impl_->stream;
}

void ServiceLog::Flush() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->DrainStream(true);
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
