#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"

namespace kov::reqserver {

namespace service_log_detail {

// A line that cannot be written (a full disk, a closed terminal) is dropped.
void WriteAll(int fd, std::string_view text) { kov::WriteAll(fd, text); }

// The stamp of realtimeNs, as ClockLocalStamp gives it. The local date and
// time to the second are made once a second on each thread (the local time
// and its formatting cost more than the rest of a request's console lines),
// again when the time zone changed; the milliseconds every time.
void LocalStamp(std::int64_t realtimeNs, char (&stamp)[kClockStampChars + 1]) {
    struct Second {
        bool made = false;
        std::int64_t second = 0;
        long zone = 0;
        char stamp[kClockStampChars + 1] = {};
    };
    thread_local Second last;
    // Floor division, as the stamp's own: a time before 1970 has milliseconds 0..999.
    std::int64_t second = realtimeNs / 1'000'000'000;
    std::int64_t rest = realtimeNs % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --second;
    }
    constexpr std::size_t kDot = kClockStampChars - 4;  // "YYYY-MM-DD hh:mm:ss" then ".mmm"
    if (!last.made || last.second != second || last.zone != ::timezone) {
        ClockLocalStamp(realtimeNs, last.stamp);
        last.made = true;
        last.second = second;
        last.zone = ::timezone;
    }
    std::memcpy(stamp, last.stamp, sizeof stamp);
    if (stamp[kDot] != '.') {
        // A year of more than four digits: the stamp is cut, made each time.
        ClockLocalStamp(realtimeNs, stamp);
        return;
    }
    const int ms = static_cast<int>(rest / 1'000'000);
    stamp[kDot + 1] = static_cast<char>('0' + ms / 100);
    stamp[kDot + 2] = static_cast<char>('0' + ms / 10 % 10);
    stamp[kDot + 3] = static_cast<char>('0' + ms % 10);
}

// Appends text to out with the stamp of now ("2026-12-16 18:05:07.123 ",
// the local time of the replaceable clock) before each line that has text:
// at the start of the text when lineStart is set, and after each line end
// that more text follows. An empty line is left out: every line of a
// service's log starts with its stamp. lineStart tells at the end whether
// the next text starts a line. The clock is read only when a line needs its
// stamp.
void AppendStamped(std::string& out, std::string_view text, bool& lineStart) {
    char stamp[kClockStampChars + 1];
    bool stamped = false;
    while (!text.empty()) {
        if (lineStart && text.front() == '\n') {
            text.remove_prefix(1);
            continue;
        }
        if (lineStart) {
            if (!stamped) {
                LocalStamp(ClockGet().RealtimeNs(), stamp);
                stamped = true;
            }
            out.append(stamp, kClockStampChars);
            out.push_back(' ');
        }
        const std::size_t end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        out.append(text.data(), take);
        lineStart = end != std::string_view::npos;
        text.remove_prefix(take);
    }
}

std::string Stamped(std::string_view text, bool& lineStart) {
    std::string out;
    out.reserve(text.size() + kClockStampChars + 1);
    AppendStamped(out, text, lineStart);
    return out;
}

// The source of the lines said now (ServiceLog::SourceSet), and the number
// of its setting: each request the server handles is one run of lines.
std::atomic<int> g_source{ServiceLog::kServiceSource};
std::atomic<std::uint64_t> g_run{0};

// The repeats of lines: the first of a line from one source is written, the
// same line from the same source within the window after it is counted, and
// the count is said once the window is over. So that the log still says what
// each request did, the repeats of one run are held while it lasts: a run
// that says a line of its own (one that is written) writes the repeats it
// held before it, uncounted (its command line, say, before a new answer); a
// run that ends with nothing of its own leaves them counted. Any thread; the
// lock is the innermost of the log's.
class LineRepeats {
public:
    // Whether line (without its end) from source is written now (nowMs on
    // the monotonic clock). before gets what is written ahead of it, stamped:
    // the count lines of windows that are over, the run's held repeats when
    // the line is written. written is the line as it would be written
    // (stamped, with its end), kept when the line is held.
    //
    // An empty line is never counted: it is held too (written as nothing,
    // since a service's log leaves empty lines out).
    bool Admit(int source, std::uint64_t run, std::string_view line, std::string_view written, std::int64_t nowMs,
               std::string& before) {
        std::lock_guard<std::mutex> guard(lock_);
        EndRunIfOver(run);
        ExpireLocked(nowMs, false, before);
        if (line.empty()) {
            if (held_.size() < kMostHeld) held_.push_back({std::string(), std::string(written)});
            return false;
        }
        key_.assign(reinterpret_cast<const char*>(&source), sizeof source);
        key_.append(line);
        const auto found = windows_.find(key_);
        if (found != windows_.end()) {
            ++found->second.repeats;
            if (held_.size() < kMostHeld) {
                ++found->second.held;
                held_.push_back({found->first, std::string(written)});
            }
            return false;
        }
        ReleaseHeld(before);
        windows_.emplace(key_, Window{nowMs, 0, 0});
        order_.emplace_back(nowMs, key_);
        pending_.store(true, std::memory_order_relaxed);
        return true;
    }
    // The count lines of the windows over by nowMs (all: of every window),
    // stamped; a run that is over leaves its repeats counted first.
    void Expire(std::int64_t nowMs, bool all, std::string& counts) {
        std::lock_guard<std::mutex> guard(lock_);
        EndRunIfOver(g_run.load(std::memory_order_relaxed));
        if (all) {
            held_.clear();
            ClearHeldMarks();
        }
        ExpireLocked(nowMs, all, counts);
    }
    // A line with text is written without being looked at (said in pieces):
    // before gets the run's held repeats, to be written ahead of it.
    void Written(std::uint64_t run, std::string& before) {
        std::lock_guard<std::mutex> guard(lock_);
        EndRunIfOver(run);
        ReleaseHeld(before);
    }
    // Whether any window is open (a quick look, without the lock).
    bool Pending() const { return pending_.load(std::memory_order_relaxed); }

private:
    struct Window {
        std::int64_t startMs = 0;
        std::uint64_t repeats = 0;
        std::uint64_t held = 0;  // of them, held by the run
    };
    struct Held {
        std::string key;
        std::string written;
    };

    // The held repeats of a run that is over stay counted.
    void EndRunIfOver(std::uint64_t run) {
        if (run == run_) return;
        run_ = run;
        held_.clear();
        ClearHeldMarks();
    }
    void ClearHeldMarks() {
        for (auto& [key, window] : windows_) window.held = 0;
    }
    // The run says a line of its own: what it held is written, not counted.
    void ReleaseHeld(std::string& before) {
        for (Held& held : held_) {
            const auto found = windows_.find(held.key);
            if (found != windows_.end()) {
                --found->second.repeats;
                --found->second.held;
            }
            before += held.written;
        }
        held_.clear();
    }

    void ExpireLocked(std::int64_t nowMs, bool all, std::string& counts) {
        while (!order_.empty() && (all || nowMs - order_.front().first >= ServiceLog::kRepeatWindowMs)) {
            const auto found = windows_.find(order_.front().second);
            if (found != windows_.end() && found->second.startMs == order_.front().first) {
                if (found->second.held > 0) {
                    // The count says them: the run holds them no longer.
                    const std::string& key = found->first;
                    held_.erase(std::remove_if(held_.begin(), held_.end(),
                                               [&key](const Held& held) { return held.key == key; }),
                                held_.end());
                }
                if (found->second.repeats > 0) AppendCountLine(found->first, found->second.repeats, counts);
                windows_.erase(found);
            }
            order_.pop_front();
        }
        pending_.store(!order_.empty(), std::memory_order_relaxed);
    }

    // "<line>: N more from the same process (pid P) within 1 s", stamped now.
    static void AppendCountLine(const std::string& key, std::uint64_t repeats, std::string& counts) {
        int source = 0;
        std::memcpy(&source, key.data(), sizeof source);
        std::string line(std::string_view(key).substr(sizeof source));
        line += ": " + std::to_string(repeats) + " more";
        if (source > 0) {
            line += " from the same process (pid " + std::to_string(source) + ")";
        } else if (source < 0) {
            line += " from unidentified peers";
        }
        line += " within 1 s\n";
        bool lineStart = true;
        AppendStamped(counts, line, lineStart);
    }

    // A run's held lines are few (its command, its answer, an empty line); a
    // run that says more again (a service's loop repeating itself) has the
    // rest counted, its empty lines dropped.
    static constexpr std::size_t kMostHeld = 64;

    std::mutex lock_;
    std::unordered_map<std::string, Window> windows_;         // by source and line
    std::deque<std::pair<std::int64_t, std::string>> order_;  // the windows by their start
    std::vector<Held> held_;                                  // the run's repeats, in their order
    std::uint64_t run_ = 0;
    std::atomic<bool> pending_{false};
    std::string key_;
};

// The log of the process whose counts ServiceLog::Step() writes.
std::mutex g_currentLock;
ServiceLog* g_current = nullptr;

}  // namespace service_log_detail

namespace sld = service_log_detail;

namespace service_log_detail {

// Tests only: told each time a writer begins to wait for a flush without limit.
std::function<void()> g_writerIdleHook;

// How long the writer of Stream() gathers what comes after a flush before
// it writes: a busy service's lines of a few milliseconds go out in one
// write, off the path of its requests.
constexpr std::int64_t kGatherNs = 5'000'000;

// What Stream() collects: text put by any thread, line by line; a flush
// releases what was put so far to the writer thread. A line is held until
// its end, when it is written or counted as a repeat (its stamp is the time
// its first text was put).
struct StreamQueue {
    explicit StreamQueue(LineRepeats& lineRepeats) : repeats(lineRepeats) {}

    std::mutex lock;
    std::condition_variable wake;
    LineRepeats& repeats;
    std::string text;         // whole lines put, not yet written
    std::size_t flushed = 0;  // the part of text that a flush released
    std::string line;         // the line being put
    std::string written;      // a line as it is written (its stamp, its text, its end)
    char lineStamp[kClockStampChars + 1] = {};
    bool lineStamped = false;    // line has its stamp
    bool lineContinues = false;  // line's start was written already (TakeAll)
    bool idle = false;           // the writer waits for a flush without limit
    bool stop = false;

    bool takenMidLine = false;  // what was taken last ended inside a line

    // Puts text; each line that ends is written or counted. Under lock.
    void Put(std::string_view part) {
        while (!part.empty()) {
            const std::size_t end = part.find('\n');
            const std::string_view piece = part.substr(0, end);
            if (!piece.empty() && !lineStamped && !lineContinues && line.empty()) {
                LocalStamp(ClockGet().RealtimeNs(), lineStamp);
                lineStamped = true;
            }
            line.append(piece);
            if (end == std::string_view::npos) return;
            EndLine();
            part.remove_prefix(end + 1);
        }
    }

    void EndLine() {
        if (line.empty() && !lineContinues) {
            // An empty line is left out of the log: every line has its stamp.
            lineStamped = false;
            return;
        }
        if (lineContinues) {
            // Its start was written: the rest follows as it is.
            text += line;
            text += '\n';
        } else {
            written.clear();
            if (lineStamped) {
                written.append(lineStamp, kClockStampChars);
                written += ' ';
            }
            written += line;
            written += '\n';
            if (repeats.Admit(g_source.load(std::memory_order_relaxed), g_run.load(std::memory_order_relaxed), line,
                              written, ClockMonotonicMs(), text)) {
                text += written;
            }
        }
        line.clear();
        lineStamped = false;
        lineContinues = false;
    }

    // Everything put so far, a line not yet ended too, released and taken
    // out (the stream flushed).
    std::string TakeAll(bool* midLine) {
        std::lock_guard<std::mutex> guard(lock);
        if (!line.empty()) {
            if (!lineContinues) repeats.Written(g_run.load(std::memory_order_relaxed), text);
            if (lineStamped) {
                text.append(lineStamp, kClockStampChars);
                text += ' ';
            }
            text += line;
            line.clear();
            lineStamped = false;
            lineContinues = true;
        }
        flushed = text.size();
        return TakeFlushed(midLine);
    }

    // The released text, taken out; midLine: it goes on with a line that
    // the text taken before began. Under lock.
    std::string TakeFlushed(bool* midLine) {
        std::string out = text.substr(0, flushed);
        text.erase(0, flushed);
        flushed = 0;
        *midLine = takenMidLine;
        if (!out.empty()) takenMidLine = out.back() != '\n';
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
        const char ch = traits_type::to_char_type(c);
        std::lock_guard<std::mutex> guard(queue_.lock);
        queue_.Put(std::string_view(&ch, 1));
        return c;
    }
    // Each line is stamped when its first text is put, not when the writer
    // writes it a few milliseconds later, and counted when it ends.
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard<std::mutex> guard(queue_.lock);
        queue_.Put(std::string_view(text, static_cast<std::size_t>(count)));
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
    int folder = -1;          // the log folder, opened at the first write
    BeneathLog file;          // the log, kept open between lines
    std::string lastRefusal;  // the line that said why the log cannot be had, said once on standard error
    std::string note;         // what the next file starts with: why the one before was replaced
    bool lineStart = true;    // the next text of Write() and Fatal() starts a line
    bool newFile = false;     // the file was opened since the last write
    int terminal = -1;        // a copy of standard output when it is a terminal
    bool stderrIsTerminal = false;
    std::thread capture;
    int captureRead = -1;
    // Where in what standard output wrote each setting of the source took
    // effect, so that the capture says each piece for the request that wrote
    // it, however late it reads it.
    struct SourceMark {
        std::uint64_t at = 0;  // bytes of the capture before it
        int source = ServiceLog::kServiceSource;
        std::uint64_t run = 0;
    };
    std::mutex captureLock;
    std::uint64_t captured = 0;  // bytes the capture has read
    std::deque<SourceMark> marks;
    std::atomic<bool> capturing{false};
    sld::LineRepeats repeats;            // the lines of each source said again within a second
    sld::StreamQueue queue{repeats};     // Stream()'s text, written by the writer thread
    std::unique_ptr<sld::LogStreamBuf> streamBuf;
    std::unique_ptr<std::ostream> stream;
    std::thread writer;
    std::function<void()> idleHook;  // tests: the writer begins to wait without limit

    std::string Backup() const { return fileName + ".bak"; }

    // Write() for the lines of source in run.
    void WriteFor(std::string_view text, int source, std::uint64_t run);

    // The source changes here: what standard output wrote so far (flushed
    // now) is the previous source's.
    void MarkSource(int source, std::uint64_t run) {
        std::fflush(stdout);
        std::lock_guard<std::mutex> guard(captureLock);
        int unread = 0;
        if (::ioctl(captureRead, FIONREAD, &unread) != 0) unread = 0;
        const std::uint64_t at = captured + static_cast<std::uint64_t>(unread);
        // A mark that nothing was written after is only replaced: requests
        // that write nothing leave no mark behind, however many there are.
        if (!marks.empty() && marks.back().at == at) {
            marks.back() = {at, source, run};
            return;
        }
        marks.push_back({at, source, run});
    }

    // The capture's loop: each piece read is written for the source that
    // was set when it was written. A line that a read cut off, whose rest is
    // in the pipe already, waits for it (up to kMostCarried bytes): a line
    // said in pieces is written as it comes, so a cut would write a repeat
    // and the repeats its run held before it.
    void CaptureLoop() {
        static constexpr std::size_t kMostCarried = 4096;
        char buffer[4096];
        SourceMark current{0, ServiceLog::kServiceSource, sld::g_run.load(std::memory_order_relaxed)};
        std::vector<SourceMark> taken;
        std::string carried;  // the start of a line cut off, of current
        for (;;) {
            pollfd ready{captureRead, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            std::uint64_t start = 0;
            ssize_t n = 0;
            int unread = 0;
            taken.clear();
            {
                // The read and its count move together, as MarkSource sees them.
                std::lock_guard<std::mutex> guard(captureLock);
                n = ::read(captureRead, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                start = captured;
                captured += static_cast<std::uint64_t>(n);
                while (!marks.empty() && marks.front().at <= captured) {
                    taken.push_back(marks.front());
                    marks.pop_front();
                }
                if (::ioctl(captureRead, FIONREAD, &unread) != 0) unread = 0;
            }
            std::uint64_t at = start;
            const auto write = [&](std::size_t size) {
                std::string_view piece(buffer + (at - start), size);
                if (!carried.empty()) {
                    carried.append(piece);
                    piece = carried;
                }
                WriteFor(piece, current.source, current.run);
                carried.clear();
                at += size;
            };
            for (const SourceMark& mark : taken) {
                if (mark.at > at || !carried.empty()) write(static_cast<std::size_t>(mark.at - at));
                current = mark;
            }
            std::size_t size = static_cast<std::size_t>(start + static_cast<std::uint64_t>(n) - at);
            const std::string_view rest(buffer + (at - start), size);
            const std::size_t lineEnd = rest.rfind('\n');
            const std::size_t cut = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
            if (unread > 0 && cut < size && carried.size() + (size - cut) <= kMostCarried) {
                if (cut > 0) write(cut);
                carried.append(rest.substr(cut));
                continue;
            }
            if (size > 0 || !carried.empty()) write(size);
        }
        if (!carried.empty()) WriteFor(carried, current.source, current.run);
    }

    void CloseFile() {
        if (file.fd >= 0) ::close(file.fd);
        file = BeneathLog();
    }

    // The log, open and still the file under its name (one link, regular,
    // the same inode); size gets its size. A file that was moved away,
    // replaced or given a second name is closed and the log opened again:
    // what stands under the name then and is not the service's own file is
    // moved aside to ".bak". The log folder is reached beneath the root
    // with no link on the way (platform/folders), tried again at each line
    // while it is refused. False when no log can be had; why is said once
    // on standard error while the reason stays. Under lock.
    bool Ready(off_t* size) {
        if (file.fd >= 0 && LogStillNamed(folder, fileName, file, size) == 0) return true;
        CloseFile();
        if (folder < 0) {
            const int opened = FolderOpen(Folder::Logs, true);
            if (opened < 0) {
                Refused(fileName + " cannot be written: the log folder " + FolderGet(Folder::Logs) + ": " +
                        BeneathCause(-opened));
                return false;
            }
            folder = opened;
        }
        file = OpenLogBeneath(folder, fileName, Backup(), false);
        if (file.fd < 0) {
            // The log by its path and the cause: the folders' refusal, else
            // the system's words ("Read-only file system").
            Refused(FolderGet(Folder::Logs) + "/" + fileName + " cannot be written: " + BeneathCause(file.error));
            return false;
        }
        lastRefusal.clear();
        newFile = true;
        note += BeneathLogNote(file, fileName, Backup());
        struct stat st{};
        *size = ::fstat(file.fd, &st) == 0 ? st.st_size : 0;
        return true;
    }

    // Says why the log cannot be had on standard error, once while the
    // reason stays the same.
    void Refused(const std::string& line) {
        if (line == lastRefusal) return;
        lastRefusal = line;
        sld::WriteAll(STDERR_FILENO, line + "\n");
    }

    // After a write: a file above the bound becomes ".bak", the next write
    // opens a new one. Another process's log of the same name counts too.
    void RotateWhenFull(off_t size) {
        if (size <= rotateBytes) return;
        CloseFile();
        note += BeneathRotateNote(-MoveAsideBeneath(folder, fileName, Backup()), fileName, Backup());
    }

    // Writes what Stream() released (all that was put when all is set),
    // before anything written after it. Under lock.
    void DrainStream(bool all = false) {
        std::string text;
        bool midLine = false;
        if (all) {
            text = queue.TakeAll(&midLine);
        } else {
            std::lock_guard<std::mutex> guard(queue.lock);
            text = queue.TakeFlushed(&midLine);
        }
        if (text.empty()) return;
        ToLog(text, midLine);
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
            if (idleHook) idleHook();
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

    // To the log (text with its stamps); when no log can be had, to
    // standard error instead when stderrInstead is set (unless that is the
    // terminal, which has the text already). False then.
    // midLine: text goes on with a line the file before began; a new file
    // then starts that line with a stamp of its own.
    bool ToLog(std::string_view text, bool midLine, bool stderrInstead = true) {
        off_t size = 0;
        if (!Ready(&size)) {
            if (stderrInstead && (terminal < 0 || !stderrIsTerminal)) sld::WriteAll(STDERR_FILENO, text);
            return false;
        }
        std::string head;  // the stamped notes, and the stamp of a line the file before began
        if (!note.empty()) {
            bool noteStart = true;
            head = sld::Stamped(note, noteStart);
            note.clear();
        }
        if (newFile && midLine && !text.empty() && text.front() != '\n') {
            char stamp[kClockStampChars + 1];
            sld::LocalStamp(ClockGet().RealtimeNs(), stamp);
            head.append(stamp, kClockStampChars);
            head.push_back(' ');
        }
        newFile = false;
        if (!head.empty()) {
            sld::WriteAll(file.fd, head);
            size += static_cast<off_t>(head.size());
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
    std::lock_guard<std::mutex> current(sld::g_currentLock);
    sld::g_current = this;
}

ServiceLog::~ServiceLog() {
    {
        std::lock_guard<std::mutex> current(sld::g_currentLock);
        if (sld::g_current == this) sld::g_current = nullptr;
    }
    impl_->StopWriter();
    StopCapture();
    // What was counted is not lost with the log.
    WriteRepeatCounts(true);
    impl_->CloseFile();
    if (impl_->folder >= 0) ::close(impl_->folder);
    if (impl_->terminal >= 0) ::close(impl_->terminal);
}

void ServiceLog::Write(std::string_view text) {
    impl_->WriteFor(text, Source(), sld::g_run.load(std::memory_order_relaxed));
}

void ServiceLog::Impl::WriteFor(std::string_view text, int source, std::uint64_t run) {
    std::lock_guard<std::mutex> guard(lock);
    DrainStream();
    const bool midLine = !lineStart;
    std::string stamped;
    stamped.reserve(text.size() + kClockStampChars + 1);
    std::string written;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (lineStart && end == 0) {
            // An empty line is left out of the log: every line has its stamp.
            text.remove_prefix(1);
            continue;
        }
        if (lineStart && end != std::string_view::npos) {
            // A whole line: written, or counted as a repeat.
            written.clear();
            sld::AppendStamped(written, text.substr(0, end + 1), lineStart);
            if (repeats.Admit(source, run, text.substr(0, end), written, ClockMonotonicMs(), stamped)) {
                stamped += written;
            }
        } else {
            // A line said in pieces is written as it comes.
            if (lineStart) repeats.Written(run, stamped);
            sld::AppendStamped(stamped, text.substr(0, end == std::string_view::npos ? text.size() : end + 1),
                               lineStart);
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (stamped.empty()) return;
    ToLog(stamped, midLine);
    if (terminal >= 0) sld::WriteAll(terminal, stamped);
}

void ServiceLog::WriteRepeatCounts(bool all) {
    if (!all && !impl_->repeats.Pending()) return;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->DrainStream(all);
    // A count is a line of its own: not in the middle of a line said in
    // pieces, but at the log's end.
    const bool midLine = !impl_->lineStart;
    if (midLine && !all) return;
    std::string counts;
    impl_->repeats.Expire(ClockMonotonicMs(), all, counts);
    if (counts.empty()) return;
    const std::string stamped = midLine ? '\n' + counts : counts;
    impl_->lineStart = true;
    impl_->ToLog(stamped, midLine);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, stamped);
}

void ServiceLog::SourceSet(int source) {
    sld::g_source.store(source, std::memory_order_relaxed);
    const std::uint64_t run = sld::g_run.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard<std::mutex> current(sld::g_currentLock);
    if (sld::g_current != nullptr && sld::g_current->impl_->capturing.load()) {
        sld::g_current->impl_->MarkSource(source, run);
    }
}

int ServiceLog::Source() { return sld::g_source.load(std::memory_order_relaxed); }

void ServiceLog::Step(bool all) {
    std::lock_guard<std::mutex> current(sld::g_currentLock);
    if (sld::g_current != nullptr) sld::g_current->WriteRepeatCounts(all);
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
    const bool midLine = !impl_->lineStart;
    const std::string stamped = sld::Stamped(text, impl_->lineStart);
    impl_->ToLog(stamped, midLine, false);
    if (impl_->terminal >= 0) sld::WriteAll(impl_->terminal, stamped);
    // Standard error gets the line as it is: the control that started the
    // service reads its cause there.
    if (impl_->terminal < 0 || !impl_->stderrIsTerminal) sld::WriteAll(STDERR_FILENO, text);
}

std::ostream& ServiceLog::Stream() {
    if (!impl_->stream) {
        impl_->streamBuf = std::make_unique<sld::LogStreamBuf>(impl_->queue);
        impl_->stream = std::make_unique<std::ostream>(impl_->streamBuf.get());
        impl_->idleHook = sld::g_writerIdleHook;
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
    impl_->capturing.store(true);
    impl_->capture = std::thread([this] { impl_->CaptureLoop(); });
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
    {
        // No change of source looks at the pipe once it is closed.
        std::lock_guard<std::mutex> current(sld::g_currentLock);
        impl_->capturing.store(false);
    }
    ::close(impl_->captureRead);
    impl_->captureRead = -1;
}

void ServiceLog::WriterIdleHookSet(std::function<void()> hook) { sld::g_writerIdleHook = std::move(hook); }

std::string ServiceLog::Path() const {
    return FolderGet(Folder::Logs) + "/" + impl_->fileName;
}

}  // namespace kov::reqserver
