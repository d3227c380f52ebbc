// The reply to ServedRoot, the same for every service: the root it serves
// canonical (links resolved) in strParam[0], its named-object prefix in
// strParam[1], errorCode 0, so that a control reaching the service can tell
// whether it serves the control's own root before it opens anything on it.
// Answered whether or not the service's engine or library is started.
#pragma once

#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"

namespace kov::reqserver {

template <class Params>
Params ServedRootReply() {
    Params reply;
    reply.add_strparam(kov::RootFolderCanonical());
    reply.add_strparam(kov::ipc::IpcPrefixGet());
    reply.set_errortext("");
    reply.set_errorcode(0);
    return reply;
}

}  // namespace kov::reqserver
