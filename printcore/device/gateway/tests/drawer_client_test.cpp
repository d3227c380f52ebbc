// drawerhub's production pipe client against the gateway.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drawerhub/drawer_pipe_client_pipecom.h"
#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/gateway/kovprngate.h"
#include "printcore/device/testing/kovlineprn_testing.h"

namespace {

using kov::backend_test::WaitUntil;
using kov::lineprn_test::ScriptedBackend;
using kov::lineprn_test::Slot;

// Sends one drawer status request from the drawer service's own pipe client to a live gateway, so
// both ends of the wire format are checked against each other. A scripted printer back-end reports
// an open drawer; the request passes through the gateway to the printer library and comes back as
// a two-byte answer. The gateway is then closed, and a late client shows that the pipe is no
// longer served.
class DrawerClientTest : public kov::backend_test::BackendTest {};

TEST_F(DrawerClientTest, ProductionClientTalksToTheGateway) {
    ScriptedBackend backend(KOVLINEPRN_ID_BIXOLON);
    KovLinePrnStatus open{};
    open.drawerState = 1;
    backend.SetStatus(open);
    const int handle = KovLinePrnOpen(KOVLINEPRN_ID_BIXOLON);
    ASSERT_NE(handle, 0);
    ASSERT_EQ(OpenCashDrawerGate(handle), 0);
    {
        drawerhub::DrawerPipeClientPipeComInstall();
        std::unique_ptr<drawerhub::DrawerPipeClient> client = drawerhub::DrawerPipeClientCreate();
        ASSERT_TRUE(client->Open(drawerhub::kDrawerGatewayPipeName, drawerhub::kDrawerPipeBufferSize));
        ASSERT_TRUE(WaitUntil([&] { return client->GetState() == drawerhub::kPipeConnected; }));
        const char request[] = "BXL.GST";
        ASSERT_TRUE(client->Send(reinterpret_cast<const std::uint8_t*>(request), sizeof request));
        ASSERT_TRUE(WaitUntil([&] { return client->GetReadCount() >= 2; }));
        std::uint16_t nul = 0, same = 0;
        // Positions count from 1 and include the delimiter: in "1" plus its zero byte the zero is
        // at 2, which is also the length to read.
        client->FindDelimiters2(0, nul, 0, same);
        EXPECT_EQ(nul, 2);
        std::uint8_t answer[2] = {};
        ASSERT_TRUE(client->Read(answer, 2));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 2), std::string("1", 2));
        EXPECT_FALSE(client->Read(answer, 1)) << "nothing more waits";
        drawerhub::DrawerPipeClientFactorySet(nullptr);
    }
    // The gateway closes with the printer's release: the client can no longer connect.
    ASSERT_EQ(CloseCashDrawerGate(handle), 0);
    // Open succeeds even without a server, so the check has to be on the state, which stays at
    // connecting.
    drawerhub::DrawerPipeClientPipeCom late;
    ASSERT_TRUE(late.Open(drawerhub::kDrawerGatewayPipeName, drawerhub::kDrawerPipeBufferSize));
    EXPECT_EQ(late.GetState(), drawerhub::kPipeConnecting);
    KovLinePrnClose(handle);
}

}  // namespace
