// Shared set-up of the device-layer tests: a temporary folder for every
// base folder, the printer log in it, and a USB line printer that the
// scripted back-end drives through the band output path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "platform/usb/testing/usb_sim_registry.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"
#include "printcore/device/testing/kovlineprn_testing.h"

namespace devtest {

using kov::lineprn_test::Call;
using kov::lineprn_test::ScriptedBackend;
using kov::lineprn_test::Slot;

inline std::string FileRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// Every folder in a temporary directory (firmware in "fw" there), the
// printer log at level 0xFF in "printer.log" there, no bitmap folder.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.OwnIpcPrefix("dev" + std::to_string(getpid()));
        tree_.Set("KOV_FIRMWARE_DIR", dir_ + "/fw");
        for (const char* v : {"KOV_LOG_DIR", "KOV_STORECARD_DIR", "KOV_DUMP_DIR", "KOV_RUNTIME_DIR", "KOV_IPC_GROUP"})
            tree_.Unset(v);
        for (const char* sub : {"/log", "/storecard", "/fw", "/dumps"}) std::filesystem::create_directories(dir_ + sub);
        logPath_ = dir_ + "/log/printer.log";
        ASSERT_EQ(KovLinePrnTraceFileSet("printer.log"), 0);
        KovLinePrnTraceLevelSet(0xFE);
        KovLinePrnBmpPathSet(nullptr);
        kov::usb::UsbRegistry::Instance().Clear();
    }
    void TearDown() override {
        KovLinePrnTraceFileSet(nullptr);
        KovLinePrnTraceLevelSet(0);
        KovLinePrnBmpPathSet(nullptr);
        kov::usb::UsbRegistry::Instance().Clear();
    }
    std::string Log() const { return FileRead(logPath_); }
    int LogCount(const std::string& text) const {
        const std::string log = Log();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    kov::testing::TempRoot tree_{"kov_device_"};
    std::string dir_;
    std::string logPath_;
};

// A line printer on the USB registry: records every band request (01 10),
// answers the status request 01 20 with two bytes.
class FakeLinePrinter : public kov::usb::UsbDeviceModel {
public:
    void OnWrite(std::span<const std::uint8_t> data, kov::usb::UsbReplies& replies) override {
        const bool band = data.size() >= 4 && data[0] == 0x01 && data[1] == 0x10;
        std::function<void()> onBand;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writes_.emplace_back(data.begin(), data.end());
            const bool statusRequest = data.size() == 2 && data[0] == 0x01 && data[1] == 0x20;
            if (statusRequest || (band && statusAfterBand_)) replies.Push({status_[0], status_[1]});
            if (band) onBand = std::exchange(onNextBand_, nullptr);
        }
        if (onBand) onBand();  // on the writing thread, with the band taken
    }
    // Runs once, on the thread that writes it, when the next band arrives.
    void OnNextBand(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onNextBand_ = std::move(hook);
    }
    std::vector<std::vector<std::uint8_t>> Writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    // The band requests, each with its rows (header stripped, cut to rows x line).
    std::vector<std::vector<std::uint8_t>> Bands(int lineBytes) const {
        std::vector<std::vector<std::uint8_t>> bands;
        for (const auto& w : Writes()) {
            if (w.size() < 4 || w[0] != 0x01 || w[1] != 0x10) continue;
            const std::size_t rows = static_cast<std::size_t>(w[2] << 8 | w[3]);
            bands.emplace_back(w.begin() + 4, w.begin() + 4 + static_cast<long>(rows) * lineBytes);
        }
        return bands;
    }
    void SetStatus(std::uint8_t s0, std::uint8_t s1) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_[0] = s0;
        status_[1] = s1;
    }
    // In asynchronous mode the printer answers every band with its status.
    void SetStatusAfterBand(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        statusAfterBand_ = on;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::uint8_t status_[2] = {0, 0};
    bool statusAfterBand_ = false;
    std::function<void()> onNextBand_;
};

// Makes the scripted back-end of `printerId` a USB line printer of width
// class 2 (72 bytes a line) that prints through the band output path.
struct LinePrinterRig {
    std::shared_ptr<FakeLinePrinter> model = std::make_shared<FakeLinePrinter>();
    int usbId = 0;
    std::string path = "\\\\?\\usb#vid_11b2&pid_0065#sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}";

    explicit LinePrinterRig(ScriptedBackend& backend) {
        usbId = kov::usb::UsbRegistry::Instance().Add(KOVLINEPRN_CLASS_LINE_PRINTERS,
                                                      {"USB\\VID_11B2&PID_0065\\SN0001", "Port_#0001.Hub_#0003", path},
                                                      model);
        backend.SetKind(KovLinePrnKind{2, 0, 2, 1, 1, 0, 0});
        const std::string devicePath = path;
        backend.SetHandler(Slot::Open, [devicePath](KovLinePrnPrinter* rec, const std::intptr_t*) {
            return PrnIoR5HandleGet(devicePath.c_str(), &rec->device) == 1 ? 0 : -10;
        });
        backend.SetHandler(Slot::Close, [](KovLinePrnPrinter* rec, const std::intptr_t*) {
            PrnIoHandleClose(rec->device);
            rec->device = KOVLINEPRN_NO_DEVICE;
            KovLinePrnBandMemoryFree(rec);
            return 0;
        });
        backend.SetHandler(Slot::WriteToPrinterBuffer, [](KovLinePrnPrinter* rec, const std::intptr_t* a) {
            return KovLinePrnWriteToPrinterBufferIntern(rec, static_cast<int>(a[0]),
                                                        reinterpret_cast<const std::uint8_t*>(a[1]),
                                                        static_cast<int>(a[2]), reinterpret_cast<const char*>(a[3]));
        });
        // Feeds queue while collecting, else go out as 01 04 n.
        backend.SetHandler(Slot::Feed, [](KovLinePrnPrinter* rec, const std::intptr_t* a) {
            if (rec->output->collect == 1) {
                KovLinePrnOrder order;
                order.kind = KOVLINEPRN_ORDER_FEED;
                order.lines = static_cast<int>(a[0]);
                return KovLinePrnOrderAppend(rec->output.get(), order) == 0 ? 1 : -13;
            }
            const std::uint8_t request[3] = {0x01, 0x04, static_cast<std::uint8_t>(a[0])};
            return KovLinePrnDataWrite(rec, request, 3) == 3 ? 1 : -9;
        });
    }
};

// Rows of a recognisable pattern: row i holds the bytes i, i+1, ... (mod 256).
inline std::vector<std::uint8_t> PatternRows(int rows, int bytesPerLine, int start = 0) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(rows * bytesPerLine));
    for (int r = 0; r < rows; ++r)
        for (int b = 0; b < bytesPerLine; ++b)
            data[static_cast<std::size_t>(r * bytesPerLine + b)] = static_cast<std::uint8_t>(start + r + b);
    return data;
}

}  // namespace devtest
