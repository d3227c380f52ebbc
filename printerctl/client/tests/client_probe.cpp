// A second process for the client tests: sends Init to the endpoint given as
// its only argument and exits with the result.
#include <sstream>

#include "printerctl/client/uposprinter_zmq_client.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    printerctl::ClientSettings settings;
    settings.endpoint = argv[1];
    settings.replyTimeoutMs = 20000;
    std::ostringstream console;
    printerctl::UposPrinterZMQClient client(settings, &console);
    return client.PrintcoreInit();
}
