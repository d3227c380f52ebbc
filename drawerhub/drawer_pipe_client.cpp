/*
 * Keeps one process-wide factory behind a mutex; clients come from the factory set last, or are
 * the built-in unavailable one while it is empty.
 */
#include "drawerhub/drawer_pipe_client.h"

#include <mutex>
#include <ostream>

#include "drawerhub/drawer_library.h"

namespace drawerhub {

namespace drawer_pipe_detail {

std::mutex g_factoryLock;
DrawerPipeClientFactory g_factory;

}  // namespace drawer_pipe_detail

void DrawerPipeClientFactorySet(DrawerPipeClientFactory factory) {
    std::lock_guard<std::mutex> guard(drawer_pipe_detail::g_factoryLock);
    drawer_pipe_detail::g_factory = std::move(factory);
}

std::unique_ptr<DrawerPipeClient> DrawerPipeClientCreate() {
    DrawerPipeClientFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so a factory that
        // itself calls DrawerPipeClientFactorySet does not deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> guard(drawer_pipe_detail::g_factoryLock);
        factory = drawer_pipe_detail::g_factory;
    }
    if (factory) return factory();
    return std::make_unique<DrawerPipeClientUnavailable>();
}

bool DrawerPipeClientUnavailable::Open(const std::string& pipeName, std::uint32_t) {
    DrawerConsole() << "DrawerPipeClient: this build has no named-pipe client; cannot open " << pipeName
                    << std::endl;
    return false;
}

}  // namespace drawerhub
