#include "drawerhub/served_root.h"

#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"

namespace drawerhub::cash_drawer_handlers_detail {

JposcashdrawerZMQ::Params OnPrintcoreServedRoot(const JposcashdrawerZMQ::Params&, bool&) {
    JposcashdrawerZMQ::Params reply;
    reply.add_strparam(kov::RootFolderCanonical());
    reply.add_strparam(kov::ipc::IpcPrefixGet());
    reply.set_errortext("");
    reply.set_errorcode(0);
    return reply;
}

}  // namespace drawerhub::cash_drawer_handlers_detail
