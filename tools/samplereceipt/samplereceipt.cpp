// samplereceipt: a sample host of the printer protocol. It prints one receipt
// on the virtual printer "TEST1" (or the printer --device names, such as "1",
// the first USB line printer) through a running printgate and names the
// bitmap files the printer wrote:
//
//   samplereceipt --port PORT --bitmaps DIR [--fonts DIR] [--logo FILE]
//                 [--host ADDRESS] [--timeout-s SECONDS] [--device NAME]
//
// Steps: the font folders (with --fonts) by ConfigValueSet, Init, the folder
// of printed bitmaps ("bitmappath") by ConfigValueSet, Open "TEST1", Claim,
// DeviceEnabled, the logo as bitmap 1 (SetBitmap) printed with ESC|1B, the
// receipt text, a Code 128 symbol (PrintBarcode), a QR Code symbol inside
// print data (ESC|*#R, symbology 204), ReleaseDevice, Close, Exit. TEST1 has
// no cutter, so there is no cut. Then one line "receipt: <path>" for each
// bitmap file written meanwhile.
//
// Exit codes: 0 printed; 1 a step failed (its line on stderr); 2 bad
// arguments; 3 printgate did not answer in time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "platform/proc/proc.h"
#include "platform/reqserver/request_server.h"
#include "printgate/protocol/uposprinter.pb.h"

namespace samplereceipt {

namespace fs = std::filesystem;
using JposprinterZMQ::CmdTypePrn;
using JposprinterZMQ::Params;

// The data the receipt carries; the tests decode the symbols back to them.
constexpr const char kCode128Data[] = "4006381333931";
constexpr const char kQrData[] = "https://kov.example/receipt/0815?total=12.70";
constexpr const char kLogoFileName[] = "samplereceipt_logo.png";
constexpr const char kDefaultDevice[] = "TEST1";

// UPOS constants.
constexpr int32_t kBitmapAsIs = -11;
constexpr int32_t kAlignCenter = -2;
constexpr int32_t kTextBelow = -13;
constexpr int32_t kSymbologyCode128 = 110;
constexpr int32_t kSymbologyQr = 204;

constexpr const char kSectionAppArgs[] = "./oemprinter/classes/appargs/";
constexpr const char kSectionDriver[] = "./oemprinter/posprinter/driver/";

struct Options {
    std::string host = "127.0.0.1";
    std::string port;
    std::string bitmaps;
    std::string fonts;
    std::string logo;
    std::string device = kDefaultDevice;  // the printer Open names: "1" is the first USB line printer
    int timeoutSeconds = 120;
};

constexpr const char kUsage[] =
    "usage: samplereceipt --port PORT --bitmaps DIR [--fonts DIR] [--logo FILE] [--host ADDRESS]"
    " [--timeout-s SECONDS] [--device NAME]\n"
    "  Prints a sample receipt on \"TEST1\" (or the printer --device names, such as \"1\", the first\n"
    "  USB line printer) through the printgate at ADDRESS (default 127.0.0.1):PORT;\n"
    "  the virtual printer writes its bitmaps into DIR (absolute), one line \"receipt: <path>\" each.\n"
    "  --fonts DIR: the fonts folder to configure; --logo FILE: the logo (default beside the program);\n"
    "  --timeout-s: the longest wait for one reply (default 120).\n";

[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "samplereceipt: " << why << "\n" << kUsage;
    std::exit(2);
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        std::string timeout;
        std::string* const target = arg == "--host"        ? &o.host
                                    : arg == "--port"      ? &o.port
                                    : arg == "--bitmaps"   ? &o.bitmaps
                                    : arg == "--fonts"     ? &o.fonts
                                    : arg == "--logo"      ? &o.logo
                                    : arg == "--device"    ? &o.device
                                    : arg == "--timeout-s" ? &timeout
                                                           : nullptr;
        if (target == nullptr) Usage("unknown argument " + arg);
        if (i + 1 >= argc) Usage("missing value after " + arg);
        *target = argv[++i];
        if (target == &timeout) o.timeoutSeconds = std::atoi(timeout.c_str());
    }
    if (!kov::reqserver::PortIsValid(o.port)) Usage("--port needs a number from 1 to 65535");
    if (o.bitmaps.empty() || o.bitmaps[0] != '/') Usage("--bitmaps needs an absolute folder");
    if (!o.fonts.empty() && o.fonts[0] != '/') Usage("--fonts needs an absolute folder");
    if (o.timeoutSeconds <= 0) Usage("--timeout-s needs a positive number");
    if (o.device.empty()) Usage("--device needs a name");
    if (o.logo.empty()) {
        static const int anchor = 0;
        o.logo = kov::proc::ModuleFolderOf(&anchor) + "/" + kLogoFileName;
    }
    std::error_code ec;
    const fs::path logo = fs::absolute(o.logo, ec);
    if (ec || !fs::is_regular_file(logo, ec)) Usage("no logo file " + o.logo);
    o.logo = logo.string();
    return o;
}

// Thrown when printgate does not answer within the time-out.
struct NoAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A step that answered with a result other than 0.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One REQ socket to printgate; one request, one reply.
class PrintgateClient {
public:
    explicit PrintgateClient(const Options& o) : socket_(context_, zmq::socket_type::req) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, o.timeoutSeconds * 1000);
        socket_.set(zmq::sockopt::sndtimeo, o.timeoutSeconds * 1000);
        endpoint_ = "tcp://" + o.host + ":" + o.port;
        socket_.connect(endpoint_);
    }

    Params Call(const Params& request) {
        const std::string body = request.SerializeAsString();
        if (!socket_.send(zmq::buffer(body), zmq::send_flags::none)) {
            throw NoAnswer("printgate at " + endpoint_ + " took no request");
        }
        zmq::message_t answer;
        if (!socket_.recv(answer, zmq::recv_flags::none)) {
            throw NoAnswer("no answer from printgate at " + endpoint_);
        }
        Params reply;
        if (!reply.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) {
            throw StepFailed("the answer of printgate is not a Params message");
        }
        return reply;
    }

    // The call, which must answer 0; else StepFailed naming the step.
    Params Expect(const char* step, const Params& request) {
        Params reply = Call(request);
        if (reply.errorcode() != 0) {
            throw StepFailed(std::string(step) + " failed: " + std::to_string(reply.errorcode()) +
                             (reply.errortext().empty() ? "" : " " + reply.errortext()));
        }
        return reply;
    }

private:
    zmq::context_t context_{1};
    zmq::socket_t socket_;
    std::string endpoint_;
};

Params Request(CmdTypePrn cmd, uint32_t handle = 0) {
    Params p;
    p.set_cmd(cmd);
    if (handle != 0) p.set_insthdl(handle);
    return p;
}

Params ConfigValue(const char* section, const char* key, const std::string& value) {
    Params p = Request(JposprinterZMQ::PrintcoreConfigValueSet);
    p.add_strparam(section);
    p.add_strparam(key);
    p.add_strparam(value);
    return p;
}

Params PrintNormal(uint32_t handle, const std::string& data) {
    Params p = Request(JposprinterZMQ::PrintcorePrintNormal, handle);
    p.set_buffer(data);
    return p;
}

// UPOS negative constants travel in uint32Param as their two's complement.
uint32_t AsUnsigned(int32_t value) { return static_cast<uint32_t>(value); }

const std::string kEsc = "\x1b";

// Typefaces of the receipt: the built-in TrueType families by line-width
// class (index 2 of the nine: 48 characters a line on 576 dots).
const std::string kHeadFace = kEsc + "|40fT";   // ArialUnicodeBM
const std::string kItemFace = kEsc + "|48fT";   // AndaleMonoBM, monospaced
constexpr std::size_t kItemColumns = 48;

// One item line: the text left, the amount right, in kItemColumns characters.
std::string ItemLine(const std::string& text, const std::string& amount) {
    const std::size_t used = text.size() + amount.size();
    return kItemFace + text + std::string(used < kItemColumns ? kItemColumns - used : 1, ' ') + amount + "\n";
}

// The receipt text: a centred head in the proportional family, the items
// and the total in the monospaced one, so the amounts stand in one column.
std::string ReceiptText() {
    std::string t;
    t += kHeadFace + kEsc + "|cA" + kEsc + "|bC" + kEsc + "|2C" + "KOV MARKET\n";
    t += kHeadFace + kEsc + "|cA" + "Station Road 12, 1010 Sampletown\n";
    t += kHeadFace + kEsc + "|cA" + "Receipt 0815  2024-05-17 10:42\n";
    t += "\n";
    t += ItemLine("Coffee beans 500 g", "7.90");
    t += ItemLine("Oat milk 1 l", "2.10");
    t += ItemLine("Croissant x2", "2.70");
    t += kItemFace + std::string(kItemColumns, '-') + "\n";
    t += ItemLine("TOTAL EUR", "12.70");
    t += ItemLine("Card", "12.70");
    t += "\n";
    t += kHeadFace + kEsc + "|cA" + "Thank you for shopping with us!\n";
    return t;
}

// ESC|*#R with the request s#h#w#a#t#d<data>e; # counts from "s" to "e".
std::string QrSequence(const std::string& data) {
    // Appended piece by piece: a chain of + on temporaries draws a false
    // -Wrestrict warning from GCC 12 in optimised builds.
    std::string request = "s";
    request += std::to_string(kSymbologyQr);
    request += "h200w5a";
    request += std::to_string(kAlignCenter);
    request += "t-11d";
    request += data;
    request += "e";
    std::string sequence = kEsc;
    sequence += "|*";
    sequence += std::to_string(request.size());
    sequence += "R";
    sequence += request;
    return sequence;
}

// Bitmap files of the folder with their sizes and change times.
using Snapshot = std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>>;

Snapshot Bitmaps(const std::string& folder) {
    Snapshot files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".bmp" || !it->is_regular_file(ec)) continue;
        files[it->path().string()] = {it->file_size(ec), it->last_write_time(ec)};
    }
    return files;
}

std::vector<std::string> WrittenSince(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> written;
    for (const auto& [path, stamp] : after) {
        const auto old = before.find(path);
        if (old == before.end() || old->second != stamp) written.push_back(path);
    }
    std::sort(written.begin(), written.end());
    return written;
}

// Prints the receipt; returns the handle state so that a failure can still
// release what was taken.
struct Session {
    uint32_t handle = 0;
    bool initialised = false;
    bool claimed = false;
};

void PrintReceipt(PrintgateClient& gate, const Options& o, Session& s) {
    if (!o.fonts.empty()) {
        const std::string fonts = WithSlash(o.fonts);
        gate.Expect("ConfigValueSet fontspath", ConfigValue(kSectionAppArgs, "fontspath", fonts));
        gate.Expect("ConfigValueSet fontcache", ConfigValue(kSectionAppArgs, "fontcache", fonts + "fontcache/"));
    }
    gate.Expect("Init", Request(JposprinterZMQ::PrintcoreInit));
    s.initialised = true;
    gate.Expect("ConfigValueSet bitmappath", ConfigValue(kSectionDriver, "bitmappath", WithSlash(o.bitmaps)));

    Params open = Request(JposprinterZMQ::PrintcoreOpen);
    open.add_strparam(o.device);
    s.handle = gate.Expect("Open", open).insthdl();

    Params claim = Request(JposprinterZMQ::PrintcoreClaim, s.handle);
    claim.add_uint32param(1000);
    gate.Expect("Claim", claim);
    s.claimed = true;

    Params enable = Request(JposprinterZMQ::PrintcoreSetDeviceEnabled, s.handle);
    enable.add_boolparam(true);
    gate.Expect("DeviceEnabled", enable);

    Params logo = Request(JposprinterZMQ::PrintcoreSetBitmap, s.handle);
    logo.add_uint32param(1);
    logo.add_uint32param(AsUnsigned(kBitmapAsIs));
    logo.add_uint32param(AsUnsigned(kAlignCenter));
    logo.add_strparam(o.logo);
    gate.Expect("SetBitmap", logo);
    gate.Expect("PrintNormal logo", PrintNormal(s.handle, kEsc + "|1B"));

    gate.Expect("PrintNormal text", PrintNormal(s.handle, ReceiptText()));

    Params barcode = Request(JposprinterZMQ::PrintcorePrintBarcode, s.handle);
    barcode.set_buffer(kCode128Data);
    barcode.add_uint32param(kSymbologyCode128);
    barcode.add_uint32param(120);  // height in dots
    barcode.add_uint32param(2);    // module width in dots
    barcode.add_uint32param(AsUnsigned(kAlignCenter));
    barcode.add_uint32param(AsUnsigned(kTextBelow));
    gate.Expect("PrintBarcode", barcode);

    gate.Expect("PrintNormal QR Code", PrintNormal(s.handle, QrSequence(kQrData) + "\n"));
}

// ReleaseDevice, Close and Exit as far as the session got; the first failure
// is reported, the later steps still run.
void EndSession(PrintgateClient& gate, Session& s, std::optional<std::string>& failure) {
    auto step = [&](const char* name, const Params& request) {
        try {
            gate.Expect(name, request);
        } catch (const StepFailed& e) {
            if (!failure) failure = e.what();
        }
    };
    if (s.claimed) step("ReleaseDevice", Request(JposprinterZMQ::PrintcoreReleaseDevice, s.handle));
    if (s.handle != 0) step("Close", Request(JposprinterZMQ::PrintcoreClose, s.handle));
    // Exit also when Init failed: it ends printgate's request loop.
    step("Exit", Request(JposprinterZMQ::PrintcoreExit));
}

int Run(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    std::error_code ec;
    fs::create_directories(o.bitmaps, ec);
    if (!fs::is_directory(o.bitmaps, ec)) {
        std::cerr << "samplereceipt: cannot make the folder " << o.bitmaps << "\n";
        return 1;
    }
    const Snapshot before = Bitmaps(o.bitmaps);
    PrintgateClient gate(o);
    Session session;
    std::optional<std::string> failure;
    try {
        try {
            PrintReceipt(gate, o, session);
        } catch (const StepFailed& e) {
            failure = e.what();
        }
        EndSession(gate, session, failure);
    } catch (const NoAnswer& e) {
        std::cerr << "samplereceipt: " << e.what() << " within " << o.timeoutSeconds << " s\n";
        return 3;
    }
    if (failure) {
        std::cerr << "samplereceipt: " << *failure << "\n";
        return 1;
    }
    const std::vector<std::string> written = WrittenSince(before, Bitmaps(o.bitmaps));
    if (written.empty()) {
        std::cerr << "samplereceipt: the printer wrote no bitmap into " << o.bitmaps << "\n";
        return 1;
    }
    for (const std::string& path : written) std::cout << "receipt: " << path << "\n";
    return 0;
}

}  // namespace samplereceipt

int main(int argc, char** argv) {
    try {
        return samplereceipt::Run(argc, argv);
    } catch (const zmq::error_t& e) {
        std::cerr << "samplereceipt: " << e.what() << "\n";
        return 1;
    }
}
