// The handler of PrintcoreServedRoot: the root, the named-object prefix and
// the settings this drawerhub serves under, so that a control reaching it
// can tell whether it serves the control's own root with the control's own
// settings before it opens anything on it.
#pragma once

#include "drawerhub/protocol/uposcashdrawer.pb.h"

namespace drawerhub::cash_drawer_handlers_detail {

// The root canonical (links resolved) in strParam[0], the prefix in
// strParam[1], "NAME=value" of each of drawerhub's settings
// (kov::reqserver::kDrawerhubServedSettings) after them, errorCode 0, into
// reply; answered whether or not the library is started.
void OnPrintcoreServedRoot(const JposcashdrawerZMQ::Params& request, JposcashdrawerZMQ::Params& reply, bool& stop);

}  // namespace drawerhub::cash_drawer_handlers_detail
