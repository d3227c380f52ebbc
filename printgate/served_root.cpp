// ServedRoot: the root and the named-object prefix this printgate serves, so
// that a control reaching it can tell whether it serves the control's own
// root before it opens anything on it.
#include "platform/reqserver/served_root.h"
#include "printgate/request_handlers.h"

namespace printgate {

// The root canonical (links resolved) in strParam[0], the prefix in
// strParam[1]; answered whether or not the engine is started.
Params UposPrinterRequestHandlers::ServedRoot(const Params&, bool&) {
    return kov::reqserver::ServedRootReply<Params>();
}

}  // namespace printgate
