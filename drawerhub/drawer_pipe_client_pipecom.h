// The production DrawerPipeClient: the client end of the named-pipe library
// (CPipeComW32, without reconnection) on the gateway's pipe. main registers
// it with DrawerPipeClientFactorySet.
#pragma once

#include "drawerhub/drawer_pipe_client.h"
#include "printcore/device/basecom/pipecomw32.h"

namespace drawerhub {

class DrawerPipeClientPipeCom final : public DrawerPipeClient {
public:
    bool Open(const std::string& pipeName, std::uint32_t bufferSize) override;
    std::uint8_t GetState() override { return pipe_.GetState(); }
    bool Send(const std::uint8_t* data, std::size_t length) override;
    std::uint16_t GetReadCount() override { return pipe_.GetReadCount(); }
    bool Read(std::uint8_t* buffer, std::size_t count) override;
    void FindDelimiters2(std::uint8_t byte1, std::uint16_t& position1, std::uint8_t byte2,
                         std::uint16_t& position2) override {
        pipe_.FindDelimiters2(byte1, &position1, byte2, &position2);
    }

private:
    CPipeComW32 pipe_;
};

// Makes DrawerPipeClientCreate hand out DrawerPipeClientPipeCom clients.
void DrawerPipeClientPipeComInstall();

}  // namespace drawerhub
