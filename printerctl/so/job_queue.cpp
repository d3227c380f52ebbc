// The print job queue and its thread "JQT".
#include "printerctl/so/job_queue.h"

#include <exception>

#include "printerctl/so/thread_stop.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

namespace job_queue_detail {
constexpr std::int32_t kStateIdle = 2;
}  // namespace job_queue_detail

PrinterJobQueue::PrinterJobQueue(JobQueueOwner& owner, Tracer& tracer) : owner_(owner), tracer_(tracer) {}

PrinterJobQueue::~PrinterJobQueue() { StopJobThread(); }

void PrinterJobQueue::Trace(const std::string& text, std::uint32_t line) { tracer_.Trace(4, text, kTraceJobQueue, line); }

void PrinterJobQueue::Enqueue(PrinterJob job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The counter moves and the job is appended under one lock, so queue order and OutputID
        // order agree. With the counter at 7, a job outside a transaction gets 8, and two more
        // queued in transaction mode get 8 as well.
        if (!owner_.InTransactionMode()) ++counter_;
        job.outputId = counter_;
        jobs_.push_back(std::move(job));
    }
    // Set after the lock is released, so the woken JQT does not run straight into it. One signal
    // may stand for several jobs, because Run drains the queue on a wake.
    newJob_.Set();
}

bool PrinterJobQueue::PopFront(PrinterJob* job) {
    std::lock_guard<std::mutex> guard(lock_);
    if (jobs_.empty()) return false;
    *job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
}

std::size_t PrinterJobQueue::PendingJobs() const {
    std::lock_guard<std::mutex> guard(lock_);
    return jobs_.size();
}

bool PrinterJobQueue::IsIdle() {
    // State first and outside the queue lock: it takes the service object's lock.
    if (owner_.ReadState() != job_queue_detail::kStateIdle) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // PopFront takes a job out before it runs, so an empty queue alone does not mean idle; busy_
    // covers the job in progress.
    return jobs_.empty() && !busy_;
}

void PrinterJobQueue::ClearJobs() {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.clear();
}

void PrinterJobQueue::SetPaused(bool paused) {
    // Cleared before the signal so that the woken thread sees it. Jobs queued during the pause may
    // already have used up their signal, and without a new one they would wait for the next
    // Enqueue.
    paused_ = paused;
    if (!paused) newJob_.Set();
}

std::int32_t PrinterJobQueue::OutputIdCounter() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counter_;
}

void PrinterJobQueue::StartJobThread() {
    if (thread_.Started()) {
        if (thread_.Running()) return;
        thread_.Join(INFINITE);  // ended on its own: make room for a new one
    }
    // Left over from an earlier stop, either of these would end the new thread almost at once, so
    // both are cleared before it starts.
    forced_ = false;
    stop_.Reset();
    if (!thread_.Start("JQT", [this] { Run(); })) Trace("JQT could not be started", __LINE__);
}

void PrinterJobQueue::StopJobThread() {
    if (!thread_.Started()) return;
    stop_.Set();
    AwaitThreadEnd(thread_, forced_, [this] { Trace("JQT still running after a stop request: forced stop", __LINE__); });
    ClearJobs();
}

bool PrinterJobQueue::RunOperation(const PrinterJob& job, std::int32_t* rc) {
    // The positions follow the lists given to CKPOSPrinterSO::Queue: for a bar code i[0] is the
    // station and i[1] to i[5] are symbology, height, width, alignment and text position. A change
    // on one side needs the same change on the other. True means that an operation ran; whether it
    // succeeded is in *rc.
    const std::int32_t* i = job.ints;
    switch (job.kind) {
        case kJobCutPaper: owner_.SyncCutPaper(i[0], rc); return true;
        case kJobMarkFeed: owner_.SyncMarkFeed(i[0], rc); return true;
        case kJobPrintBarCode:
            owner_.SyncPrintBarCode(i[0], job.text1.Get(), i[1], i[2], i[3], i[4], i[5], rc);
            return true;
        case kJobPrintBitmap: owner_.SyncPrintBitmap(i[0], job.text1.Get(), i[1], i[2], rc); return true;
        case kJobPrintNormal: owner_.SyncPrintNormal(i[0], job.text1.Get(), rc); return true;
        case kJobPrintTwoNormal: owner_.SyncPrintTwoNormal(i[0], job.text1.Get(), job.text2.Get(), rc); return true;
        case kJobRotatePrint: owner_.SyncRotatePrint(i[0], i[1], rc); return true;
        case kJobTransactionPrint: owner_.SyncTransactionPrint(i[0], i[1], rc); return true;
        case kJobPageModePrint: owner_.SyncPageModePrint(i[0], rc); return true;
        case kJobPrintMemoryBitmap:
            owner_.SyncPrintMemoryBitmap(i[0], job.text1.Get(), i[1], i[2], i[3], rc);
            return true;
        default: return false;
    }
}

void PrinterJobQueue::ExecuteJob(PrinterJob& job) {
    for (;;) {
        std::int32_t rc = 0;
        if (!RunOperation(job, &rc)) {
            Trace("JQT discarded a job of unknown kind " + std::to_string(job.kind), __LINE__);
            return;
        }
        // A finished job is reported only while events are not frozen; a stop
        // ends the wait and the report is dropped.
        while (paused_) {
            Event* signals[] = {&newJob_, &stop_};
            const DWORD w = WaitAny(signals, INFINITE);
            if (w != WAIT_OBJECT_0 && paused_) {
                Trace("JQT stopped while events are frozen: report of OutputID " + std::to_string(job.outputId) +
                          " dropped",
                      __LINE__);
                return;
            }
        }
        if (rc == 0) {
            // Read after the operation, so it sees the mode this job left behind: output inside a
            // transaction ends here without a report, while the job that closes the transaction
            // goes on to report.
            if (owner_.InTransactionMode()) return;
            owner_.PostEvent(QueuedEvent::OutputComplete(job.outputId));
            const bool flagWhenIdle = owner_.ReadFlagWhenIdle();
            // IsIdle would not do here, since busy_ is still true during this job. The flag is
            // cleared before the event is posted, so an application that sets it again in answer
            // to the event does not lose it.
            if (PendingJobs() == 0 && flagWhenIdle) {
                owner_.WriteFlagWhenIdle(false);
                owner_.PostStatusUpdate(PTR_SUE_IDLE);
                Trace("Signal Idle Event", __LINE__);
            }
            return;
        }
        const std::int32_t ext = owner_.ReadResultCodeExtended();
        std::int32_t response = OPOS_ER_RETRY;
        Trace("JQT firing EE Error:" + std::to_string(rc) + " ErrorExtended:" + std::to_string(ext) + " ErrorLocus:1",
              __LINE__);
        try {
            binding_.FireError(rc, ext, OPOS_EL_OUTPUT, &response);
        } catch (const std::exception& e) {
            // Nobody can answer: the job is given up rather than retried without end.
            Trace(std::string("JQT Error event dropped, job given up: ") + e.what(), __LINE__);
            return;
        }
        Trace("JQT ErrorResponse:" + std::to_string(response), __LINE__);
        if (response == OPOS_ER_CLEAR) {
            owner_.ClearOutputFromQueue();
            return;
        }
        // A response other than clear leads to another pass that runs the whole operation again.
        // Without this test, a lasting error answered with retry would keep StopJobThread waiting
        // without end.
        if (forced_ || stop_.IsSet()) return;  // the queue is being stopped: give the job up
    }
}

void PrinterJobQueue::Run() {
    try {
        Trace("JQT Starting JobQueue", __LINE__);
        while (!forced_) {
            Event* signals[] = {&newJob_, &stop_};
            const DWORD w = WaitAny(signals, INFINITE);
            if (w == WAIT_FAILED) break;
            // newJob_ is index 0 and stop_ index 1. A stop is noted here but acted on only after
            // the drain below, so jobs already queued run first.
            const bool ending = w == WAIT_OBJECT_0 + 1;
            if (forced_) break;
            if (PendingJobs() > 0 && !paused_) {
                {
                    // Raised before the first PopFront, so IsIdle cannot find the queue empty and
                    // busy_ false while a job is being run.
                    std::lock_guard<std::mutex> guard(lock_);
                    busy_ = true;
                }
                PrinterJob job;
                while (!paused_ && PopFront(&job)) {
                    try {
                        ExecuteJob(job);
                    } catch (const std::exception& e) {
                        Trace(std::string("JQT job failed: ") + e.what(), __LINE__);
                    }
                    job = PrinterJob();  // frees its texts
                    if (forced_) break;
                }
                std::lock_guard<std::mutex> guard(lock_);
                busy_ = false;
            }
            if (ending) break;
        }
        Trace("JQT Exiting PrinterQueue", __LINE__);
    } catch (const std::exception& e) {
        Trace(std::string("JQT ended by an error: ") + e.what(), __LINE__);
    }
}

}  // namespace printerctl
