// usbemu-run SCENARIO -- PROGRAM [ARGS...]
//
// Loads a scenario file of simulated USB devices (sim/lineprinter/scenario.h),
// shows them as USB devices on a umockdev testbed and runs PROGRAM, whose
// libusb back-end then finds them as it finds real printers. Runs under
// run-emulated (the umockdev preload); ends with PROGRAM's exit code.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/lineprinter/scenario.h"
#include "sim/usbemu/usb_emulator.h"

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("usage: usbemu-run SCENARIO -- PROGRAM [ARGS...]\n"
                   "  Runs PROGRAM with ARGS while the simulated USB printers of the scenario file\n"
                   "  SCENARIO stand in for the machine's; exits with PROGRAM's exit code.\n"
                   "  -h, --help  print this text and exit\n",
                   stdout);
        return 0;
    }
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: usbemu-run SCENARIO -- PROGRAM [ARGS...]\n");
        return 2;
    }
    if (!kov::sim::UsbEmulator::Available()) {
        std::fprintf(stderr, "usbemu-run: not under the umockdev preload (start it with run-emulated)\n");
        return 2;
    }
    // This process serves the simulators; the program finds them over USB.
    kov::usb::UsbRegistry::SetBackend(kov::usb::UsbBackend::Simulated);
    std::string error;
    auto scenario = kov::sim::ScenarioLoadFile(argv[1], &error);
    if (!scenario) {
        std::fprintf(stderr, "usbemu-run: %s\n", error.c_str());
        return 2;
    }
    int status = 0;
    {
        kov::sim::UsbEmulator emulator;
        // The program shares this terminal (platform/proc starts services detached from it).
        pid_t pid = 0;
        if (const int err = posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ); err != 0) {
            std::fprintf(stderr, "usbemu-run: %s: %s\n", argv[3], std::strerror(err));
            return 1;
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
