// The handler of PrintcoreServedRoot: the root and the named-object prefix
// this drawerhub serves, so that a control reaching it can tell whether it
// serves the control's own root before it opens anything on it.
#pragma once

#include "drawerhub/protocol/uposcashdrawer.pb.h"

namespace drawerhub::cash_drawer_handlers_detail {

// The root canonical (links resolved) in strParam[0], the prefix in
// strParam[1], errorCode 0, into reply; answered whether or not the library
// is started.
void OnPrintcoreServedRoot(const JposcashdrawerZMQ::Params& request, JposcashdrawerZMQ::Params& reply, bool& stop);

}  // namespace drawerhub::cash_drawer_handlers_detail
