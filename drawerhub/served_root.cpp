#include "drawerhub/served_root.h"

#include "platform/reqserver/served_root.h"

namespace drawerhub::cash_drawer_handlers_detail {

JposcashdrawerZMQ::Params OnPrintcoreServedRoot(const JposcashdrawerZMQ::Params&, bool&) {
    return kov::reqserver::ServedRootReply<JposcashdrawerZMQ::Params>();
}

}  // namespace drawerhub::cash_drawer_handlers_detail
