// printgate: the printer service. Usage: printgate [port]
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "platform/reqserver/request_server.h"
#include "platform/reqserver/service_log.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "printgate/zmq_server.h"
#include "sim/lineprinter/usb_backend.h"

int main(int argc, char** argv) {
    // With KOV_USB_SIM naming a scenario file, its simulated printers are the
    // USB devices the engine finds.
    kov::sim::InstallUsbSimBackend();
    // A file that would pass the process's file-size limit fails its write
    // (EFBIG, "File too large", named in the print's error text) instead of
    // ending the service in the middle of a print.
    ::signal(SIGXFSZ, SIG_IGN);
    if (kov::reqserver::AsksForUsage(argc, argv)) {
        std::cout << printgate::kUsage;
        return 0;
    }
    // A port that is none is refused before anything starts: no log folder
    // is made and no log written for a start that never happens.
    const std::string port = printgate::kSettings.Port(argc, argv);
    if (!kov::reqserver::PortIsValid(port)) {
        std::cerr << "printgate: the port must be a number from 1 to 65535, not \"" << port << "\"\n"
                  << printgate::kUsage << std::flush;
        return -1;
    }
    // Everything the process writes to standard output (the server's console
    // lines, the engine's own) goes to printgate.log, and to the terminal
    // when there is one.
    kov::reqserver::ServiceLog log(printgate::kSettings.logFileName);
    log.CaptureStandardOutput();
    log.Write("printgate (pid " + std::to_string(::getpid()) + ") starts on port " + port + "\n");
    int result = 1;
    {
        printgate::PrintgateLinkedEngine engine;
        printgate::PrintgateLinkedFramework framework;
        printgate::UposPrinterRequestHandlers handlers(engine, framework);
        printgate::UposPrinterZMQServer server(handlers, std::cout);
        result = server.prepare(port);
        if (result == 0) {
            result = server.serve();
        } else {
            // Said on standard error too: the control that started printgate
            // reads it there and names the cause in its answer.
            log.Fatal("printgate " + server.bindError());
        }
        std::cout << "Host port: " << port << "\n" << std::flush;
    }
    return result == 0 ? 0 : -1;
}
