// drawerhub: the cash-drawer service. Usage: drawerhub [port]
#include <iostream>

#include "drawerhub/drawer_pipe_client_pipecom.h"
#include "drawerhub/drawerhub_settings.h"
#include "drawerhub/zmq_server.h"

int main(int argc, char** argv) {
    const std::string port = drawerhub::PortFromArguments(argc, argv);
    if (!drawerhub::PortIsValid(port)) {
        std::cout << "drawerhub: the port must be a number from 1 to 65535, not \"" << port << "\"" << std::endl;
        return -1;
    }
    // Printer drawers are reached through the named-pipe library.
    drawerhub::DrawerPipeClientPipeComInstall();
    int result = 1;
    {
        drawerhub::UposCashDrawerZMQServer server(std::cout);
        result = server.startServer(port);
    }
    return result == 0 ? 0 : -1;
}
