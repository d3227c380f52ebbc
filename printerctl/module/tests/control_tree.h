// The settings a test of the control through its ProgID gives a temporary
// root before the library is loaded (its protocol client is made then): the
// registry file, the bitmaps' dump folder, an IPC prefix of its own and the
// printgate the control starts on a free port.
#pragma once

#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/reqserver/testing/zmq_test_client.h"

namespace printerctl_module_test {

inline void PrepareControlTree(kov::testing::TempRoot& tree) {
    tree.Set("KOV_REGISTRY_FILE", tree.Path("registry.reg"));
    tree.SetFolder("KOV_DUMP_DIR", "dumps");
    tree.OwnIpcPrefix();
    tree.Set("PRINTERCTL_SERVICE_DIR", PRINTGATE_DIR);
    tree.Set("PRINTERCTL_ENDPOINT", "tcp://127.0.0.1:" + kov::reqserver_testing::FreePort());
    tree.Set("PRINTERCTL_REPLY_TIMEOUT_MS", "30000");
}

}  // namespace printerctl_module_test
