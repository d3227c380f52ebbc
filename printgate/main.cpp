// printgate: the printer service. Usage: printgate [port]
#include <iostream>

#include "platform/reqserver/request_server.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/printgate_settings.h"
#include "printgate/request_handlers.h"
#include "printgate/zmq_server.h"

int main(int argc, char** argv) {
    if (printgate::AsksForUsage(argc, argv)) {
        std::cout << printgate::kUsage;
        return 0;
    }
    const std::string port = printgate::PortFromArguments(argc, argv);
    if (!kov::reqserver::PortIsValid(port)) {
        std::cout << "printgate: the port must be a number from 1 to 65535, not \"" << port << "\"\n"
                  << printgate::kUsage << std::flush;
        return -1;
    }
    int result = 1;
    {
        printgate::PrintgateLinkedEngine engine;
        printgate::PrintgateLinkedFramework framework;
        printgate::UposPrinterRequestHandlers handlers(engine, framework);
        printgate::UposPrinterZMQServer server(handlers, std::cout);
        result = server.startServer(port);
    }
    return result == 0 ? 0 : -1;
}
