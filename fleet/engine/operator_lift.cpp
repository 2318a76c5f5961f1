// An operator's lift of an address on every host, published with the
// operator's own credentials: the engine lets no host's user publish it.
#include "engine/operator_lift.h"

#include "common/random_hex.h"
#include "engine/engine.h"
#include "engine/nats_handles.h"
#include "wire/fleet_wire.h"

#include <cstdio>

namespace quorvel::fleet {

bool publish_lift_all(const config& op, const std::string& password, const std::string& address,
                      std::string& error)
{
    if (!is_address(address)) {
        error = "not an IPv4 or IPv6 address literal";
        return false;
    }
    const options_ptr opts = make_options(op, password, false);
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, opts.get());
    const connection_ptr conn(nc);
    if (s != NATS_OK) {
        error = "cannot connect as " + op.user + ": " + status_text(s);
        return false;
    }
    jsCtx* j = nullptr;
    s = natsConnection_JetStream(&j, conn.get(), nullptr);
    const jetstream_ptr js(j);
    if (s != NATS_OK) {
        error = "JetStream context: " + status_text(s);
        return false;
    }
    const std::string id = publication_id(op.user + "/lift-all/" + address, random_hex(16));
    const std::string payload = lift_payload_of({address, 0});
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.MaxWait = 5000;
    jsPubAck* raw = nullptr;
    auto code = static_cast<jsErrCode>(0);
    s = js_Publish(&raw, js.get(), lift_all_subject().c_str(), payload.data(),
                   static_cast<int>(payload.size()), &po, &code);
    const pub_ack_ptr ack(raw);
    if (s != NATS_OK) {
        error = "publish on " + lift_all_subject() + " as " + op.user + ": " + status_text(s, code);
        return false;
    }
    return true;
}

}  // namespace quorvel::fleet
