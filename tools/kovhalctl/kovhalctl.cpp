// kovhalctl: reads and sets the state of the simulated hardware-abstraction
// library (libkovhal.so) from the command line, for tests and manual runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/kovhal/kovhal_state.h"

namespace kovhalctl {

// Returns 2, the exit code for a wrong command line, so that Run can print the text and leave with
// one "return Usage()".
int Usage() {
    std::fprintf(stderr,
                 "usage: kovhalctl show | beeps | reset\n"
                 "       kovhalctl drawer PORT open|closed|jammed|free\n"
                 "       kovhalctl powerfail N | offset N | hwflag N\n"
                 "       kovhalctl version TEXT [MAJOR MINOR]\n"
                 "       kovhalctl fail version|datetime|powerfail|sram|beep|hwflag|casstate on|off\n"
                 "state file: $KOV_KOVHAL_STATE, else <runtime folder>/kovhal.state\n");
    return 2;
}

// Base 0 lets the prefix choose the number system: "16", "0x10" and "020" all give 16. An empty
// text is refused up front, since strtol would stop at its end and it would pass as 0. The caller
// may use *value only after a true result, as it is written before the checks.
bool ToLong(const char* text, long* value) {
    if (text == nullptr || text[0] == '\0') return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtol(text, &end, 0);
    // strtol reports overflow only through errno, hence the reset before the call; the test of
    // *end refuses trailing characters, as in "12x".
    return errno == 0 && *end == '\0';
}

// Works on a state the caller has already read, so all lines describe the same moment. Each value
// is printed as name=value for scripts to pick out.
void Show(const kovhal_sim::State& s) {
    std::printf("file=%s\n", kovhal_sim::StatePath().c_str());
    std::printf("version=%s\nversion_major=%u\nversion_minor=%u\n", s.versionText.c_str(), s.versionMajor,
                s.versionMinor);
    std::printf("powerfail=%u\noffset=%d\nhwflag=%d\nfailmask=0x%x\n", s.powerFail, s.dateTimeOffset,
                s.hwFlag, s.failMask);
    for (int port = 0; port < 2; ++port) {
        const kovhal_sim::Drawer& d = s.drawers[port];
        // opens_on_pulse=0 is how a drawer set to "jammed" shows here; "free" brings it back to 1.
        std::printf("drawer%d=%s solenoid=%d opens_on_pulse=%d on=%u off=%u reads=%u\n", port,
                    d.open ? "open" : "closed", d.solenoid ? 1 : 0, d.opensOnPulse ? 1 : 0, d.onCount,
                    d.offCount, d.stateReads);
    }
    std::printf("beeps=%u\n", s.beepTotal);
}

constexpr char kHelp[] =
    "usage: kovhalctl COMMAND [ARGUMENTS]\n"
    "  Sets and shows the state of the simulated hardware library (libkovhal.so): drawers,\n"
    "  power-fail, beeper, version. The state file is $KOV_KOVHAL_STATE, else\n"
    "  <runtime folder>/kovhal.state.\n"
    "  show                      print the whole state\n"
    "  beeps                     print the beeps sounded so far\n"
    "  reset                     back to the state of a new machine\n"
    "  drawer PORT STATE         drawer PORT (0 or 1): open, closed, jammed (opening it fails)\n"
    "                            or free (no longer jammed)\n"
    "  powerfail N               the power-fail flag\n"
    "  offset N                  the time offset\n"
    "  hwflag N                  the hardware flags\n"
    "  version TEXT [MAJOR MINOR] the version text and numbers the library reports\n"
    "  fail WHAT on|off          make one call fail or work again: version, datetime, powerfail,\n"
    "                            sram, beep, hwflag or casstate\n"
    "  -h, --help                print this text and exit\n"
    "  Exit 0 done, 1 the state file cannot be written, 2 a wrong command line.\n";

// Each command is matched together with its argument count, so a known command with too few or too
// many arguments ends in Usage. Reading commands and reset return at once; the other changes leave
// their result in ok for the shared check at the end.
int Run(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "show" && argc == 2) {
        Show(kovhal_sim::StateRead());
        return 0;
    }
    if (command == "beeps" && argc == 2) {
        // One line per recorded beep, kind before count; with none recorded nothing is printed and
        // the exit code is still 0.
        for (const kovhal_sim::Beep& beep : kovhal_sim::StateRead().beeps)
            std::printf("%u %u\n", beep.kind, beep.count);
        return 0;
    }
    if (command == "reset" && argc == 2) return kovhal_sim::StateReset() ? 0 : 1;

    bool ok = false;
    if (command == "drawer" && argc == 4) {
        long port = 0;
        const std::string what = argv[3];
        // The port indexes s.drawers in the update below, so anything but 0 or 1 must be turned
        // away first.
        if (!ToLong(argv[2], &port) || port < 0 || port > 1) return Usage();
        // Checked before the update, so a misspelt word leaves the state untouched.
        if (what != "open" && what != "closed" && what != "jammed" && what != "free") return Usage();
        // Position and jamming are separate fields: "jammed" leaves an open drawer open, and
        // "closed" does not free a jammed one.
        ok = kovhal_sim::StateUpdate([&](kovhal_sim::State& s) {
            kovhal_sim::Drawer& d = s.drawers[port];
            if (what == "open") d.open = true;
            if (what == "closed") d.open = false;
            if (what == "jammed") d.opensOnPulse = false;
            if (what == "free") d.opensOnPulse = true;
        });
    } else if ((command == "powerfail" || command == "offset" || command == "hwflag") && argc == 3) {
        long value = 0;
        if (!ToLong(argv[2], &value)) return Usage();
        ok = kovhal_sim::StateUpdate([&](kovhal_sim::State& s) {
            if (command == "powerfail") s.powerFail = static_cast<std::uint32_t>(value);
            if (command == "offset") s.dateTimeOffset = static_cast<std::int32_t>(value);
            if (command == "hwflag") s.hwFlag = static_cast<std::int32_t>(value);
        });
    } else if (command == "version" && (argc == 3 || argc == 5)) {
        // -1 stands for "not given": with the text alone, the stored major and minor numbers stay
        // as they are.
        long major = -1, minor = -1;
        if (argc == 5 && (!ToLong(argv[3], &major) || !ToLong(argv[4], &minor))) return Usage();
        // The limit counts bytes, not characters, and a text of exactly that length is still
        // accepted.
        if (std::strlen(argv[2]) > kovhal_sim::kVersionTextMax) {
            std::fprintf(stderr, "kovhalctl: version text longer than %zu bytes\n",
                         kovhal_sim::kVersionTextMax);
            return 2;
        }
        ok = kovhal_sim::StateUpdate([&](kovhal_sim::State& s) {
            s.versionText = argv[2];
            if (major >= 0) s.versionMajor = static_cast<std::uint32_t>(major);
            if (minor >= 0) s.versionMinor = static_cast<std::uint32_t>(minor);
        });
    } else if (command == "fail" && argc == 4) {
        std::uint32_t bit = kovhal_sim::FailBitByName(argv[2]);
        const std::string how = argv[3];
        // A zero bit means the name is unknown; setting or clearing it would change nothing yet
        // look like success.
        if (bit == 0 || (how != "on" && how != "off")) return Usage();
        ok = kovhal_sim::StateUpdate([&](kovhal_sim::State& s) {
            // Only the named call's bit changes, so failures add up: with a mask of 0x5, "on" for
            // bit 0x2 gives 0x7, and "off" for bit 0x4 then gives 0x3.
            if (how == "on")
                s.failMask |= bit;
            else
                s.failMask &= ~bit;
        });
    } else {
        return Usage();
    }
    if (!ok) {
        std::fprintf(stderr, "kovhalctl: cannot write %s\n", kovhal_sim::StatePath().c_str());
        return 1;
    }
    return 0;
}

}  // namespace kovhalctl

int main(int argc, char** argv) { return kovhalctl::Run(argc, argv); }
