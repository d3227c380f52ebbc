// The print job queue: in asynchronous mode the output methods store a job
// and return; the thread "JQT" runs the jobs in order through the same
// synchronous operations, reports OutputComplete through the event queue and
// fires Error events itself, following the application's response.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/com/com_types.h"
#include "platform/com/sync.h"
#include "printerctl/so/event_queue.h"

namespace printerctl {

enum JobKind : std::int32_t {
    kJobCutPaper = 1,
    kJobMarkFeed = 2,
    kJobPrintBarCode = 3,
    kJobPrintBitmap = 4,
    kJobPrintNormal = 5,
    kJobPrintTwoNormal = 6,
    kJobRotatePrint = 7,
    kJobTransactionPrint = 8,
    kJobPageModePrint = 9,
    kJobPrintMemoryBitmap = 10,
};

// One queued output job. Its texts are owned; a copy duplicates them with
// their full byte length (NUL characters and raw bitmap bytes included).
struct PrinterJob {
    kov::com::ComBstr text1;
    kov::com::ComBstr text2;
    std::int32_t ints[6] = {0, 0, 0, 0, 0, 0};  // int 1 .. int 6
    std::int32_t kind = 0;
    std::int32_t outputId = 0;
};

// What the job thread needs of its service object.
class JobQueueOwner {
public:
    virtual ~JobQueueOwner() = default;
    // The ten synchronous output operations; each records its outcome and
    // leaves the result in *rc.
    virtual void SyncCutPaper(std::int32_t percentage, std::int32_t* rc) = 0;
    virtual void SyncMarkFeed(std::int32_t type, std::int32_t* rc) = 0;
    virtual void SyncPrintBarCode(std::int32_t station, kov::com::BSTR data, std::int32_t symbology,
                                  std::int32_t height, std::int32_t width, std::int32_t alignment,
                                  std::int32_t textPosition, std::int32_t* rc) = 0;
    virtual void SyncPrintBitmap(std::int32_t station, kov::com::BSTR file, std::int32_t width,
                                 std::int32_t alignment, std::int32_t* rc) = 0;
    virtual void SyncPrintMemoryBitmap(std::int32_t station, kov::com::BSTR data, std::int32_t type,
                                       std::int32_t width, std::int32_t alignment, std::int32_t* rc) = 0;
    virtual void SyncPrintNormal(std::int32_t station, kov::com::BSTR data, std::int32_t* rc) = 0;
    virtual void SyncPrintTwoNormal(std::int32_t station, kov::com::BSTR data1, kov::com::BSTR data2,
                                    std::int32_t* rc) = 0;
    virtual void SyncRotatePrint(std::int32_t station, std::int32_t rotation, std::int32_t* rc) = 0;
    virtual void SyncTransactionPrint(std::int32_t station, std::int32_t control, std::int32_t* rc) = 0;
    virtual void SyncPageModePrint(std::int32_t control, std::int32_t* rc) = 0;

    virtual bool InTransactionMode() const = 0;
    virtual void PostEvent(const QueuedEvent& event) = 0;
    virtual void PostStatusUpdate(std::int32_t data) = 0;
    // The FlagWhenIdle property read and write (each sends its trace).
    virtual bool ReadFlagWhenIdle() = 0;
    virtual void WriteFlagWhenIdle(bool value) = 0;
    virtual std::int32_t ReadResultCodeExtended() = 0;
    virtual std::int32_t ReadState() = 0;
    // The ClearOutput method: discards the queued jobs and clears the print area.
    virtual void ClearOutputFromQueue() = 0;
};

class PrinterJobQueue {
public:
    PrinterJobQueue(JobQueueOwner& owner, Tracer& tracer);
    virtual ~PrinterJobQueue();
    PrinterJobQueue(const PrinterJobQueue&) = delete;
    PrinterJobQueue& operator=(const PrinterJobQueue&) = delete;

    // Gives the job its OutputID (a new one unless in transaction mode) and queues it.
    void Enqueue(PrinterJob job);
    bool PopFront(PrinterJob* job);
    std::size_t PendingJobs() const;
    // State 2 (idle), nothing queued and nothing running.
    bool IsIdle();
    void ClearJobs();
    void SetPaused(bool paused);
    void StartJobThread();
    // Waits until JQT ends (it runs the queued jobs first unless paused; after
    // 60000 ms the forced stop ends it after its current job), then discards
    // the jobs left.
    void StopJobThread();

    std::int32_t OutputIdCounter() const;
    ControlObjectEvents& Binding() { return binding_; }
    bool Running() const { return thread_.Running(); }

protected:
    // Runs one job to its end: retried while the application answers its
    // Error event with retry, given up on clear or during a stop.
    virtual void ExecuteJob(PrinterJob& job);

private:
    void Run();
    // The synchronous operation of the job's kind; false for an unknown kind.
    bool RunOperation(const PrinterJob& job, std::int32_t* rc);
    void Trace(const std::string& text, std::uint32_t line);

    JobQueueOwner& owner_;
    Tracer& tracer_;
    kov::com::Event newJob_{false, false};
    kov::com::Event stop_{true, false};
    kov::com::NamedThread thread_;
    std::atomic<bool> forced_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> busy_{false};
    ControlObjectEvents binding_;
    mutable std::mutex lock_;
    std::deque<PrinterJob> jobs_;
    std::int32_t counter_ = 0;
};

}  // namespace printerctl
