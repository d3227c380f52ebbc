/*
 * Adapts the named-pipe library's client to DrawerPipeClient, refusing sizes its 16-bit parameters
 * cannot carry.
 */
#include "drawerhub/drawer_pipe_client_pipecom.h"

#include <cstdint>
#include <memory>

namespace drawerhub {

bool DrawerPipeClientPipeCom::Open(const std::string& pipeName, std::uint32_t bufferSize) {
    if (bufferSize > UINT16_MAX) return false;
    return pipe_.Open(pipeName.c_str(), false, static_cast<std::uint16_t>(bufferSize), false, nullptr, nullptr);
}

bool DrawerPipeClientPipeCom::Send(const std::uint8_t* data, std::size_t length) {
    // The check comes before the cast: a length of 65536 would otherwise become 0.
    return length <= UINT16_MAX && pipe_.Send(data, static_cast<std::uint16_t>(length));
}

bool DrawerPipeClientPipeCom::Read(std::uint8_t* buffer, std::size_t count) {
    // The count is signed here, so the limit is 32767, not 65535.
    return count <= INT16_MAX && pipe_.Read(buffer, static_cast<std::int16_t>(count));
}

void DrawerPipeClientPipeComInstall() {
    DrawerPipeClientFactorySet([] { return std::make_unique<DrawerPipeClientPipeCom>(); });
}

}  // namespace drawerhub
