// duntrcreader: runs a trace reader on a named trace buffer until it is
// interrupted (SIGINT or SIGTERM). Every reader option is taken from the
// command line, e.g.
//   duntrcreader --trcbuffer LocalDebugTraceBuffer --trctofile 1 --trcformathtml 1
// Boolean options take 0 or 1 (a word such as TRUE reads as 0). The buffer
// must exist (another program created it).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "kel/base/kel_base.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_manager.h"
#include "quarn/trc/trc_opt.h"
#include "quarn/trc/trc_out.h"
#include "quarn/trc/trc_reader.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

void Usage(std::FILE* to = stderr) {
    std::fputs("usage: duntrcreader [--trcbuffer NAME] [reader options such as --trctofile 1 --trcfile NAME "
               "--trcformatcsv 1 --trcreaderseverity 11 --trcfromnet 1 --localport 1500]\n",
               to);
}

constexpr char kHelp[] =
    "  Reads the shared trace buffers of the running services and prints (or files) their lines\n"
    "  until it is stopped (Ctrl-C). Each option is a reader option with its value:\n"
    "  --trcbuffer NAME         the trace buffer to read\n"
    "  --trctofile 1            write the lines to a file, --trcfile NAME names it\n"
    "  --trcformatcsv 1         lines as comma-separated values\n"
    "  --trcreaderseverity N    the lowest severity shown\n"
    "  --trcfromnet 1           take trace lines from the network, --localport N its port\n"
    "  (the other reader options and the writer filter's: see the README; an unknown option is refused)\n"
    "  -h, --help               print this text and exit\n"
    "  Exit 0 stopped, 1 the buffer cannot be opened or the reader not started, 2 a wrong command line.\n";

// The options this program hands on: the buffer's name, and every option of
// the trace reader and of the buffer's writer filter that the reader's start
// takes from the command line (quarn/trc).
constexpr const char* kOptions[] = {
    "--trcbuffer",
    "--trcreaderon", "--trcreaderseverity", "--trcreaderfids", "--trcreaderids", "--trcreaderexids",
    "--trcdisablewriterfilter", "--trcwriterseverity", "--trcwriterfids", "--trcwriterids", "--trcwriterexids",
    "--excludefids", "--pids", "--excludepids", "--tids", "--excludetids", "--lids", "--excludelids", "--iids",
    "--excludeiids",
    "--trcformathtml", "--trcformatcsv", "--trcformatbinary", "--trctofile", "--trctonet", "--trcfromnet",
    "--localport", "--trcdateformat", "--trctimeformat", "--trclognumberoutput", "--trcleveloutput",
    "--trcpidoutput", "--trctidoutput", "--trciidoutput", "--trcfidoutput", "--trclineoutput",
    "--trcfile", "--trcfilenum", "--trcfilesize_kbytes",
};

bool KnownOption(const std::string& name) {
    for (const char* option : kOptions)
        if (name == option) return true;
    return false;
}

// Checks the command line (each option known and with its value, as
// "--option VALUE" or "--option=VALUE") and joins it into one line of Kel
// options; false after saying on standard error what is wrong.
bool OptionLine(int argc, char** argv, std::string* line) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.find(' ') != std::string::npos) {
            std::fprintf(stderr, "duntrcreader: option values may not hold blanks: %s\n", argv[i]);
            return false;
        }
        if (word.empty() || word[0] != '-') {
            std::fprintf(stderr, "duntrcreader: %s is no option (options are --name VALUE)\n", argv[i]);
            return false;
        }
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        if (!KnownOption(name)) {
            std::fprintf(stderr, "duntrcreader: unknown option %s\n", name.c_str());
            return false;
        }
        if (!line->empty()) *line += ' ';
        *line += word;
        if (equals != std::string::npos) continue;
        if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "duntrcreader: %s needs a value\n", name.c_str());
            return false;
        }
        if (std::strchr(argv[i + 1], ' ') != nullptr) {
            std::fprintf(stderr, "duntrcreader: option values may not hold blanks: %s\n", argv[i + 1]);
            return false;
        }
        *line += ' ';
        *line += argv[++i];
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
    }
    std::string line;
    if (!OptionLine(argc, argv, &line)) {
        Usage();
        return 2;
    }
    if (KelInitArgParse(line.c_str()) != 0) {
        std::fputs("duntrcreader: bad options\n", stderr);
        Usage();
        return 2;
    }
    const char* bufferArg = KelInitArgGet("--trcbuffer");
    const std::string buffer = bufferArg != nullptr ? bufferArg : TRC_GLOBAL_BUFFER_NAME;

    const bool ownsTas = KelMgrCheck(KEL_MGR_TAS) != 0;
    if (ownsTas && TasMgrInit() != 0) {
        std::fputs("duntrcreader: tasks cannot start\n", stderr);
        return 1;
    }
    // The trace manager starts without this program's options: they are for
    // the reader below, not for a second reader of the global debug buffer.
    KelInitArgClear();
    if (QnTraceManagerStart() != 0) {
        std::fputs("duntrcreader: the trace manager cannot start\n", stderr);
        if (ownsTas) TasMgrExit();
        return 1;
    }
    KelInitArgParse(line.c_str());
    if (KelInitArgGet("--trcreaderon") == nullptr) KelInitArgSet("--trcreaderon", "1");
    int exitCode = 0;
    TrcHandle handle;
    const KelErr opened = TrcOpen(buffer.c_str(), &handle);
    if (opened != TRC_OPENED) {
        std::fprintf(stderr, "duntrcreader: trace buffer \"%s\" cannot be opened (%u)\n", buffer.c_str(), opened);
        exitCode = 1;
    } else {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        TrcReaderConfig config;
        config.commandLineForAnyBuffer = true;
        TrcReaderState state;
        const KelErr started = TrcReaderStart(&config, &handle, &state, TRC_FOLDER_KEL);
        if (started != 0 || config.readerOn == 0) {
            std::fprintf(stderr, "duntrcreader: the reader did not start (%u)\n", started);
            exitCode = 1;
        } else {
            while (gStop == 0 && !state.ended.load()) kov::ClockSleepMs(100);
            // Reads what is still new, ends an HTML report and closes the file.
            TrcReaderFinish(&state);
        }
        TrcClose(&handle);
    }
    QnTraceManagerStop();
    if (ownsTas) TasMgrExit();
    return exitCode;
}
