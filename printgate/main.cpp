// printgate: the printer service. Usage: printgate [port]
#include <iostream>

#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/printgate_settings.h"
#include "printgate/request_handlers.h"
#include "printgate/zmq_server.h"

int main(int argc, char** argv) {
    const std::string port = printgate::PortFromArguments(argc, argv);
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
