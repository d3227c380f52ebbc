// ServiceLog: the record a service program (printgate, drawerhub) keeps of
// its own words. A service started by a control has its standard streams on
// /dev/null; its console lines, start and bind errors would be lost. Here
// they go to "<name>.log" in the log folder (KOV_LOG_DIR), which is renamed
// to "<name>.log.bak" once it grows above a bound, so the record stays
// bounded however long the service runs. When the program's standard output
// is a terminal, everything also goes there.
//
// Each line starts with the local date and time to the millisecond of the
// replaceable clock and a blank ("2026-12-16 18:05:07.123 ",
// platform/clock), taken when its first text is written or put into
// Stream(); the service's own text follows unchanged. An empty line of the
// service's text is left out (of the terminal's copy too). Standard error gets a
// Fatal() line as it is (the control that started the service reads it).
//
// The file stays open between lines. Before each line one look at the name
// checks that it still holds that file alone (the same inode, one link);
// a file moved away, replaced or given a second name is closed and the log
// opened again. The log folder is reached beneath the root with no link on
// the way (platform/folders, FolderOpen): a link planted in its place is
// refused, and the lines go to standard error after one line that names the
// folder and says why. Only the service's own file is appended to
// (platform/folders, OpenLogBeneath): a hard link, a FIFO or a folder under
// the name is moved to ".bak" and the new file starts with a line that says
// so; a symbolic link there is left alone, and the log's lines go to
// standard error (with a line that says why) until the name is usable.
//
// A flood cannot push the lines that matter out of the bounded log: a line
// that the same process says again within a second of its first is not
// written but counted, and one line says the count once that second is over
// ("<line>: 29999 more from the same process (pid 4711) within 1 s"), on the
// replaceable clock; the end of the request loop and the log's end write
// what is counted. The process of a line is the sender of the request the
// service was handling when the line was said (SourceSet, which the request
// server calls around each request), or the service itself. Each request is
// one run of lines: its repeats are held while it runs, and a request that
// says a line of its own writes what it held before it, uncounted, so that
// the log still says which command each new line answers. A line said in
// pieces across writes is written as it comes.
//
// A service calls CaptureStandardOutput() at its start: from then on what
// anything in the process writes to standard output (the engine's own lines
// included) goes through Write(), each piece said for the source that was
// set when it was written: each SourceSet() flushes standard output and marks
// the place in the pipe where the new source begins. Fatal() writes a line
// that also reaches standard error, where the control that started the
// service reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kov::reqserver {

class ServiceLog {
public:
    // The printer log's bound: above it the file becomes ".bak".
    static constexpr std::int64_t kRotateBytes = 262144;
    // How long after a line its repeats by the same process are counted.
    static constexpr std::int64_t kRepeatWindowMs = 1000;
    // The sources of lines: the service itself, a process that could not be told.
    static constexpr int kServiceSource = 0;
    static constexpr int kUnknownSource = -1;

    // The process the lines said from now on are said for: the pid of the
    // sender of the request being handled, kUnknownSource when it could not
    // be told, kServiceSource between requests. Each call begins a run of
    // lines (a request's). Process-wide, read by every ServiceLog of the
    // process when a line is said.
    static void SourceSet(int source);
    static int Source();
    // Writes the count lines of the seconds that are over (all: every count),
    // of the log of the process (the one made last): the request server calls
    // it at every idle step, so that a count is written soon after its flood
    // stopped, and with all when its loop ends.
    static void Step(bool all = false);

    // fileName is the file in the log folder ("printgate.log"). The file is
    // opened at the first write; the folder is made when missing. A file
    // above rotateBytes after a write is renamed to ".bak" (one of exactly
    // rotateBytes is not).
    explicit ServiceLog(std::string fileName, std::int64_t rotateBytes = kRotateBytes);
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // To the log and, when standard output was a terminal, to it. Any thread.
    void Write(std::string_view text);
    // To the terminal only (nothing when standard output is no terminal):
    // progress marks that would only fill the log.
    void Terminal(std::string_view text);
    // One line (without its line end) to the log, the terminal and standard
    // error (there unless it is the same terminal).
    void Fatal(std::string_view line);

    // A stream into the log for the service's own console: a flush
    // (std::flush, std::endl) releases what was put to a writer thread,
    // which writes it a few milliseconds later (of the replaceable clock),
    // with all that came meanwhile, in one write; anything written to the
    // log afterwards (Write, Fatal, the capture) comes after it. A request
    // that says a line so costs no system call, no pipe and no file write.
    // Made with its writer at the first call; any thread may use it.
    std::ostream& Stream();
    // Writes all that was put into Stream() so far, now (Fatal does too).
    void Flush();
    // Writes the count lines of the seconds that are over (all: every count).
    void WriteRepeatCounts(bool all = false);

    // Standard output (descriptor 1) goes through a pipe into Write() from
    // now on; false when the pipe cannot be made (nothing changes then).
    bool CaptureStandardOutput();
    // Flushes standard output, ends the capture and waits until all of it is
    // written; standard output is /dev/null afterwards. Called by the destructor.
    void StopCapture();

    // The log's path ("" when the log folder cannot be opened).
    std::string Path() const;

    // Tests only: called by the writer of every Stream() made afterwards
    // each time it has written all that was released and begins to wait for
    // the next flush without limit (under the stream's lock: the hook must
    // not use the log). Set before the stream is made; nullptr: none.
    static void WriterIdleHookSet(std::function<void()> hook);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kov::reqserver
