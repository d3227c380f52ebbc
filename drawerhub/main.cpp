// drawerhub: the cash-drawer service. Usage: drawerhub [port]
#include <unistd.h>

#include <iostream>

#include "drawerhub/drawer_library.h"
#include "drawerhub/drawer_pipe_client_pipecom.h"
#include "drawerhub/zmq_server.h"
#include "platform/reqserver/request_server.h"
#include "platform/reqserver/service_log.h"

int main(int argc, char** argv) {
    if (kov::reqserver::AsksForUsage(argc, argv)) {
        std::cout << drawerhub::kUsage;
        return 0;
    }
    // A port that is none is refused before anything starts: no log folder
    // is made and no log written for a start that never happens.
    const std::string port = drawerhub::kSettings.Port(argc, argv);
    if (!kov::reqserver::PortIsValid(port)) {
        std::cerr << "drawerhub: the port must be a number from 1 to 65535, not \"" << port << "\"\n"
                  << drawerhub::kUsage << std::flush;
        return -1;
    }
    // What the process writes to standard output goes to drawerhub.log, and
    // to the terminal when there is one; the idle dots go to the terminal
    // only. The server's and the drawer library's lines ("cmd:N", "RETURN:")
    // go into the log's stream, written in batches by its own writer, so a
    // request costs no pipe, no file write and no wake of another thread.
    kov::reqserver::ServiceLog log(drawerhub::kSettings.logFileName);
    log.CaptureStandardOutput();
    std::ostream& console = log.Stream();
    drawerhub::DrawerConsoleSet(&console);
    log.Write("drawerhub (pid " + std::to_string(::getpid()) + ") starts on port " + port + "\n");
    // Printer drawers are reached through the named-pipe library.
    drawerhub::DrawerPipeClientPipeComInstall();
    int result = 1;
    {
        drawerhub::UposCashDrawerZMQServer server(console);
        server.setProgressOutput([&log](std::string_view mark) { log.Terminal(mark); });
        result = server.lazyConnect(port);
        if (result == 0) {
            result = server.serve();
        } else {
            // Said on standard error too: the control that started drawerhub
            // reads it there and names the cause in its answer.
            log.Fatal("drawerhub " + server.bindError());
        }
        console << "Host port: " << port << "\n" << std::flush;
    }
    drawerhub::DrawerConsoleSet(nullptr);
    return result == 0 ? 0 : -1;
}
