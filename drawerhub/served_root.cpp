/*
 * Replaces the whole reply with what ServedRootReply builds from kDrawerhubServedSettings; the
 * request is ignored and stop stays unchanged.
 */
#include "drawerhub/served_root.h"

#include "platform/reqserver/served_root.h"

namespace drawerhub::cash_drawer_handlers_detail {

void OnPrintcoreServedRoot(const JposcashdrawerZMQ::Params&, JposcashdrawerZMQ::Params& reply, bool&) {
    reply = kov::reqserver::ServedRootReply<JposcashdrawerZMQ::Params>(kov::reqserver::kDrawerhubServedSettings);
}

}  // namespace drawerhub::cash_drawer_handlers_detail
