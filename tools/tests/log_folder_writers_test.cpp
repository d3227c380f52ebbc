// Every writer of the log folder reaches it beneath the root: with "log"
// planted as a symbolic link to a folder outside the root, none writes
// there, each says once on standard error why (naming the folder) and goes
// on; once the folder is the root's own again, each writes its file there.
// One table of the writers: the services' logs (printgate.log through the
// service log's lines, drawerhub.log through its stream), the printer log,
// the cash-drawer control's trace and the trace reader's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "drawerctl/trace/control_trace.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/reqserver/service_log.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/prnlog.h"
#include "quarn/trc/trc_out.h"

namespace {

namespace fs = std::filesystem;

struct Writer {
    const char* file;                  // the file it writes in the log folder
    std::function<void()> writeLines;  // two lines, as one run of the writer writes them
};

const Writer kWriters[] = {
    {"printgate.log",
     [] {
         kov::reqserver::ServiceLog log("printgate.log");
         log.Write("printgate (pid 1) starts on port 5560\n");
         log.Write("Host port: 5560\n");
     }},
    {"drawerhub.log",
     [] {
         kov::reqserver::ServiceLog log("drawerhub.log");
         log.Stream() << "\ncmd:14" << std::endl;
         log.Stream() << "RETURN:[0] OK" << std::endl;
     }},
    {"printer.log",
     [] {
         KovLinePrnTraceLevelSet(16);
         KovLinePrnTraceFileSet("printer.log");
         PrnLogPrintf(16, "a line of the printer log\n");
         PrnLogPrintf(16, "and the next\n");
         KovLinePrnTraceFileSet(nullptr);
         KovLinePrnTraceLevelSet(0);
     }},
    {"OposCCO_CashDrawer.log",
     [] {
         drawerctl::TraceLine("*Constructing: %s", "x");
         drawerctl::TraceLine("*Open: %s", "KorvaneCashDrawer1");
     }},
    {"reader.trace",
     [] {
         TrcOutputRecord output;
         TrcOutFileNameSet(&output, "reader.trace");
         TrcOutFile("a trace record\n", 0, &output, nullptr);
         TrcOutFile("and the next\n", 0, &output, nullptr);
         TrcOutClose(&output);
     }},
};

TEST(LogFolderWriters, NoWriterFollowsALinkPlantedInPlaceOfTheLogFolder) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.file);
        kov::testing::TempRoot tree("log-folder-writers-", kov::testing::TempRoot::Layout::Split);
        tree.Unset("KOV_LOG_DIR");
        const std::string outside = tree.MakeFolder("outside");
        const std::string logs = tree.Root() + "/log";
        fs::create_directory_symlink(outside, logs);
        drawerctl::TraceRestartForTests();

        testing::internal::CaptureStderr();
        writer.writeLines();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
        EXPECT_TRUE(fs::is_symlink(logs)) << "the link is left as it is";
        const std::string why = "cannot be written: the log folder " + logs + ": a symbolic link on the way\n";
        const std::size_t said = err.find(why);
        EXPECT_NE(said, std::string::npos) << err;
        if (said != std::string::npos) {
            EXPECT_EQ(err.find(why, said + 1), std::string::npos) << "said once: " << err;
            EXPECT_NE(err.substr(0, said).find(writer.file), std::string::npos) << "names its file: " << err;
        }

        fs::remove(logs);
        fs::create_directory(logs);
        writer.writeLines();
        struct stat st{};
        ASSERT_EQ(::lstat((logs + "/" + writer.file).c_str(), &st), 0) << "written in the root's own folder";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GT(st.st_size, 0);
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

}  // namespace
