// ServedRoot: the root, the named-object prefix and the settings this
// printgate serves under, so that a control reaching it can tell whether it
// serves the control's own root with the control's own settings before it
// opens anything on it.
#include "platform/reqserver/served_root.h"
#include "printgate/request_handlers.h"

namespace printgate {

// The root canonical (links resolved) in strParam[0], the prefix in
// strParam[1], "NAME=value" of each of printgate's settings after them;
// answered whether or not the engine is started.
Params UposPrinterRequestHandlers::ServedRoot(const Params&, bool&) {
    return kov::reqserver::ServedRootReply<Params>(kov::reqserver::kPrintgateServedSettings);
}

}  // namespace printgate
