// ServedRoot: the root and the named-object prefix this printgate serves, so
// that a control reaching it can tell whether it serves the control's own
// root before it opens anything on it.
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "printgate/request_handlers.h"

namespace printgate {

// The root canonical (links resolved) in strParam[0], the prefix in
// strParam[1]; answered whether or not the engine is started.
Params UposPrinterRequestHandlers::ServedRoot(const Params&, bool&) {
    Params reply;
    reply.add_strparam(kov::RootFolderCanonical());
    reply.add_strparam(kov::ipc::IpcPrefixGet());
    reply.set_errortext("");
    reply.set_errorcode(kResultSuccess);
    return reply;
}

}  // namespace printgate
