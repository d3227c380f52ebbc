/*
 * Turns scenario text into listed simulated USB devices in two passes. The first pass splits each
 * line into a word and a key map and hands it to the parser for that word, which appends a
 * finished entry to one shared Parsed. The second pass creates the simulators and registry entries
 * from Parsed. Because a bad line returns before the second pass starts, a faulty text leaves the
 * registry as it was. Creation goes by kind, line printers first, then R5 printers, then plain
 * devices, whatever the order of the lines.
 */
#include "sim/lineprinter/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/usb/testing/usb_sim_registry.h"

namespace kov::sim {

namespace scenario_detail {

// Takes a whole non-empty string as a number from 0 to max and leaves *out untouched on failure.
// Base 0 lets strtol read both "26" and "0x1A". A number too large for long comes back as
// LONG_MAX, which the range test refuses for the limits used here.
bool Number(const std::string& text, long max, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    // The end check refuses trailing text: "12x" stops at the "x" and fails instead of passing as
    // 12.
    if (end == nullptr || *end != '\0' || v < 0 || v > max) return false;
    *out = v;
    return true;
}

// Reads a comma-separated hexadecimal list, with or without 0x on each item. An empty text
// succeeds with an empty list. After a failure *out may hold the items read so far.
bool Bytes(const std::string& text, std::vector<std::uint8_t>* out) {
    out->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        long v = 0;
        // The added prefix makes a bare "40" mean 0x40, not forty. An empty item becomes "0x",
        // where strtol stops at the "x", so "40,,1F" is refused.
        if (!Number(item.rfind("0x", 0) == 0 ? item : "0x" + item, 255, &v)) return false;
        out->push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// A parsed line: its word and its keys.
struct Line {
    // Counted from 1 over all lines, blank ones included, so that a message points at the line an
    // editor shows.
    int number = 0;
    std::string word;
    // A map, so a repeated key keeps its last value and the parsers see the keys in sorted order,
    // not as written.
    std::map<std::string, std::string> keys;
};

struct Parsed {
    // The string map beside each config holds the settings that can be applied only through
    // setters once the simulator exists.
    std::vector<std::pair<LinePrinterConfig, std::map<std::string, std::string>>> printers;
    struct Device {
        int classNumber;
        kov::usb::UsbInterfaceInfo info;
    };
    std::vector<Device> devices;
    struct R5 {
        R5Config config;
        unsigned state = 0;
        std::string transcript;
    };
    std::vector<R5> r5Printers;
};

std::string Fail(const Line& line, const std::string& what) {
    return "scenario line " + std::to_string(line.number) + ": " + what;
}

// Works on a local config and appends it only after every key has passed, so a refused line leaves
// no half-filled printer in Parsed.
bool PrinterParse(const Line& line, Parsed* parsed, std::string* error) {
    LinePrinterConfig c;
    // A printer answers to the printer number in its kind byte: without a
    // kind of its own the first printer line answers as printer 1, the
    // second as printer 2, any later one to its place (number 0).
    const std::size_t place = parsed->printers.size() + 1;
    // The place counts printer lines alone, as r5 and device lines go to other lists. This default
    // is set before the keys are read, so that kind= can replace the whole byte.
    c.kindByte = static_cast<std::uint8_t>((c.kindByte & ~0x03) | (place <= 2 ? place : 0));
    std::map<std::string, std::string> knobs;
    bool haveProduct = false;
    for (const auto& [key, value] : line.keys) {
        long v = 0;
        bool ok = true;
        if (key == "product") {
            ok = Number(value, 0xFFFF, &v) && v >= 0x65 && v <= 0x68;
            c.product = static_cast<std::uint16_t>(v);
            haveProduct = ok;
        } else if (key == "serial") {
            // "#" separates the fields of a device path, so a serial that contained one would
            // break the path apart.
            ok = !value.empty() && value.size() < 64 && value.find('#') == std::string::npos;
            c.serial = value;
        } else if (key == "kind") {
            ok = Number(value, 255, &v);
            c.kindByte = static_cast<std::uint8_t>(v);
        } else if (key == "version") {
            long major = 0, minor = 0;
            const auto dot = value.find('.');
            // The halves are separate numbers, not a fraction: "1.27" gives 1 and 27. "1.2.3"
            // fails because the second half "2.3" is no whole number.
            ok = dot != std::string::npos && Number(value.substr(0, dot), 255, &major) &&
                 Number(value.substr(dot + 1), 255, &minor);
            c.version[0] = static_cast<std::uint8_t>(major);
            c.version[1] = static_cast<std::uint8_t>(minor);
        } else if (key == "port" || key == "hub") {
            ok = Number(value, 9999, &v);
            (key == "port" ? c.port : c.hub) = static_cast<int>(v);
        } else if (key == "features0" || key == "features1") {
            ok = Bytes(value, key == "features0" ? &c.features0 : &c.features1);
        } else if (key == "labels") {
            ok = Number(value, 0xFFFF, &v);
            c.labelCounter = static_cast<std::uint16_t>(v);
        } else if (key == "tickets") {
            ok = Number(value, 0xFFFFFF, &v);
            c.ticketCounter = static_cast<std::uint32_t>(v);
        } else if (key == "ad" || key == "gap") {
            ok = Number(value, 255, &v);
            (key == "ad" ? c.adValue : c.learntGap) = static_cast<std::uint8_t>(v);
        } else if (key == "sensors") {
            // Unlike the feature lists these items go through Number directly, so "10" is ten here
            // and sixteen there. They are gathered first and copied only when exactly three were
            // good.
            std::vector<std::uint8_t> b;
            std::stringstream in(value);
            std::string item;
            while (ok && std::getline(in, item, ',')) {
                ok = Number(item, 255, &v);
                b.push_back(static_cast<std::uint8_t>(v));
            }
            ok = ok && b.size() == 3;
            for (std::size_t i = 0; ok && i < 3; ++i) c.sensorValues[i] = b[i];
        } else if (key == "motor") {
            ok = value == "endless" || Number(value, 1000, &v);
            // A number fits the config, while "endless" has no config value and waits among the
            // knobs for its setter.
            if (value == "endless") knobs[key] = value; else c.motorPolls = static_cast<int>(v);
        } else if (key == "bootloader") {
            ok = value == "never" || value == "start";
            // "start" must be known when the simulator is created and so goes into the config;
            // "never" is set afterwards.
            if (value == "start") c.startInBootloader = true; else knobs[key] = value;
        } else if (key == "ids") {
            long vid = 0, pid = 0;
            const auto colon = value.find(':');
            ok = colon != std::string::npos && Number(value.substr(0, colon), 0xFFFF, &vid) &&
                 Number(value.substr(colon + 1), 0xFFFF, &pid);
            c.idVendor = static_cast<std::uint16_t>(vid);
            c.idProduct = static_cast<std::uint16_t>(pid);
        } else if ((key == "paper" && value == "out") || (key == "nolabel" && value == "1") ||
                   (key == "cover" && value == "open") || (key == "threshold" && value == "reject")) {
            // Each of these keys has one accepted value. Another, such as paper=in, falls through
            // to the unknown key or value error.
            knobs[key] = value;
        } else if (key == "transcript") {
            ok = !value.empty() && value[0] == '/';
            knobs[key] = value;
        } else {
            *error = Fail(line, "unknown key or value \"" + key + "=" + value + "\"");
            return false;
        }
        if (!ok) {
            *error = Fail(line, "bad value \"" + key + "=" + value + "\"");
            return false;
        }
    }
    if (!haveProduct) {
        *error = Fail(line, "a printer needs product=0x65 to 0x68");
        return false;
    }
    parsed->printers.emplace_back(c, knobs);
    return true;
}

// The R5 state word: bit 0 paper out, bit 3 cover open.
constexpr unsigned kR5PaperOut = 1u;
constexpr unsigned kR5CoverOpen = 8u;

// No key is required: a bare "r5" line gives a printer with the default config and state 0.
bool R5Parse(const Line& line, Parsed* parsed, std::string* error) {
    Parsed::R5 r5;
    for (const auto& [key, value] : line.keys) {
        long v = 0;
        bool ok = true;
        if (key == "serial") {
            ok = !value.empty() && value.size() < 64 && value.find('#') == std::string::npos;
            r5.config.serial = value;
        } else if (key == "port" || key == "hub") {
            ok = Number(value, 9999, &v);
            (key == "port" ? r5.config.port : r5.config.hub) = static_cast<int>(v);
        } else if (key == "paper" && value == "out") {
            // The bits are combined, so paper=out with cover=open gives 1 | 8 = 9.
            r5.state |= kR5PaperOut;
        } else if (key == "cover" && value == "open") {
            r5.state |= kR5CoverOpen;
        } else if (key == "transcript") {
            ok = !value.empty() && value[0] == '/';
            r5.transcript = value;
        } else {
            *error = Fail(line, "unknown key or value \"" + key + "=" + value + "\"");
            return false;
        }
        if (!ok) {
            *error = Fail(line, "bad value \"" + key + "=" + value + "\"");
            return false;
        }
    }
    parsed->r5Printers.push_back(std::move(r5));
    return true;
}

bool DeviceParse(const Line& line, Parsed* parsed, std::string* error) {
    long cls = 0, vid = 0, pid = 0, port = 0, hub = 0;
    // On a missing key the target keeps its value, which is how the optional port and hub stay 0.
    auto get = [&](const char* key, long max, long* out) {
        auto it = line.keys.find(key);
        return it != line.keys.end() && Number(it->second, max, out);
    };
    auto serialIt = line.keys.find("serial");
    // Number lets 0 through, hence the separate lower bound for the class.
    if (!get("class", 3, &cls) || cls < 1 || !get("vid", 0xFFFF, &vid) || !get("pid", 0xFFFF, &pid) ||
        serialIt == line.keys.end() || serialIt->second.empty()) {
        *error = Fail(line, "a device needs class=1..3, vid=, pid= and serial=");
        return false;
    }
    get("port", 9999, &port);
    get("hub", 9999, &hub);
    char text[160];
    Parsed::Device d;
    d.classNumber = static_cast<int>(cls);
    // The instance id has upper-case hex digits padded to four, and the device path below has
    // lower-case ones: pid 0x52 shows as PID_0052 here.
    std::snprintf(text, sizeof text, "USB\\VID_%04lX&PID_%04lX\\%s", vid, pid, serialIt->second.c_str());
    d.info.instanceId = text;
    std::snprintf(text, sizeof text, "Port_#%04ld.Hub_#%04ld", port, hub);
    d.info.location = text;
    // The class GUID is spelled in upper case for the registry but in lower case inside a device
    // path, so a copy is converted.
    std::string guid = ScenarioClassGuid(d.classNumber);
    for (char& ch : guid)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04lx&pid_%04lx#", vid, pid);
    d.info.devicePath = text + serialIt->second + "#" + guid;
    parsed->devices.push_back(std::move(d));
    return true;
}

}  // namespace scenario_detail

// Numbers other than 2 and 3 give the line printer class. DeviceParse admits 1 to 3, so from a
// scenario line only 1 takes the default.
const char* ScenarioClassGuid(int classNumber) {
    switch (classNumber) {
    case 2: return "{5DD901C0-BCF4-11D1-9738-008029E6A5B3}";
    case 3: return "{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}";
    default: return kLinePrinterClassGuid;
    }
}

std::unique_ptr<Scenario> ScenarioLoadText(const std::string& text, std::string* error) {
    using namespace scenario_detail;
    // Gives the parsers a string to write to when the caller passed null, so they need no check of
    // their own.
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Parsed parsed;
    std::stringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const auto hash = raw.find('#');
        // A "#" inside a value (a transcript path) is not a comment; comments start a line or follow a blank.
        std::string body = raw;
        // The test for 0 comes first, as raw[hash - 1] would otherwise be read before the start of
        // the string.
        if (hash == 0 || (hash != std::string::npos && (raw[hash - 1] == ' ' || raw[hash - 1] == '\t')))
            body = raw.substr(0, hash);
        std::stringstream words(body);
        Line line;
        line.number = number;
        if (!(words >> line.word)) continue;
        std::string item;
        while (words >> item) {
            // Splits at the first "=", so a value may contain more of them. An empty key is
            // refused here; an empty value is left to the parsers.
            const auto eq = item.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = Fail(line, "expected key=value, got \"" + item + "\"");
                return nullptr;
            }
            line.keys[item.substr(0, eq)] = item.substr(eq + 1);
        }
        bool ok;
        if (line.word == "printer")
            ok = PrinterParse(line, &parsed, error);
        else if (line.word == "r5")
            ok = R5Parse(line, &parsed, error);
        else if (line.word == "device")
            ok = DeviceParse(line, &parsed, error);
        else {
            *error = Fail(line, "unknown device kind \"" + line.word + "\"");
            ok = false;
        }
        if (!ok) return nullptr;
    }
    // Every line has parsed by now. Only from here on are devices created.
    auto scenario = std::make_unique<Scenario>();
    for (auto& [config, knobs] : parsed.printers) {
        auto sim = LinePrinterSim::Create(config);
        // A scenario runs for a whole program: nothing is kept in memory.
        sim->SetRecording(false);
        // For these settings the presence of the knob decides and its stored value is not read;
        // only the transcript uses its value.
        if (knobs.count("motor")) sim->SetEndlessMotor(true);
        if (knobs.count("bootloader")) sim->SetBootloaderNeverAppears(true);
        if (knobs.count("paper")) sim->SetPaperOut(true);
        if (knobs.count("nolabel")) sim->SetNoLabel(true);
        if (knobs.count("cover")) sim->SetCoverOpen(true);
        if (knobs.count("threshold")) sim->SetRejectThreshold(true);
        if (knobs.count("transcript")) sim->SetTranscriptFile(knobs["transcript"]);
        scenario->printers.push_back(std::move(sim));
    }
    for (auto& r5 : parsed.r5Printers) {
        auto sim = R5Sim::Create(r5.config);
        sim->SetRecording(false);
        // Set without a condition, since 0 stands for paper present and cover closed.
        sim->SetState(r5.state);
        if (!r5.transcript.empty()) sim->SetTranscriptFile(r5.transcript);
        scenario->r5Printers.push_back(std::move(sim));
    }
    for (auto& d : parsed.devices)
        scenario->devices.push_back(
            kov::usb::UsbRegistry::Instance().Add(ScenarioClassGuid(d.classNumber), d.info, nullptr));
    return scenario;
}

// An unreadable file fails here, with a message that has no line number. An empty file is no error
// and gives an empty Scenario.
std::unique_ptr<Scenario> ScenarioLoadFile(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error != nullptr) *error = "scenario file " + path + " cannot be read";
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ScenarioLoadText(text.str(), error);
}

}  // namespace kov::sim
