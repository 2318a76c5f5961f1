// A publication, and the stored message read back.
#include "engine/publication.h"

#include "common/time_units.h"
#include "wire/fleet_wire.h"

namespace quorvel::fleet {

published publish_read_back(jsCtx* js, const std::string& stream, const publication& p,
                            std::int64_t wait_ms, bool read_back)
{
    published out;
    natsMsg* raw = nullptr;
    out.status = natsMsg_Create(&raw, p.subject.c_str(), nullptr, p.payload.data(),
                                static_cast<int>(p.payload.size()));
    const message_ptr msg(raw);
    if (out.status == NATS_OK && p.waited_ms)
        out.status = natsMsgHeader_Set(msg.get(), waited_ms_header, p.waited_ms->c_str());
    if (out.status != NATS_OK)
        return out;
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = p.id.c_str();
    po.MaxWait = wait_ms;
    jsPubAck* raw_ack = nullptr;
    out.sent_ns = now_ns();
    out.status = js_PublishMsg(&raw_ack, js, msg.get(), &po, &out.code);
    out.acked_ns = now_ns();
    out.acked = std::chrono::steady_clock::now();
    const pub_ack_ptr ack(raw_ack);
    if (out.status != NATS_OK || !ack)
        return out;
    out.duplicate = ack->Duplicate;
    if (!read_back)
        return out;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = read_back_wait_ms;
    jsDirectGetMsgOptions by_sequence;
    jsDirectGetMsgOptions_Init(&by_sequence);
    by_sequence.Sequence = ack->Sequence;
    natsMsg* raw_back = nullptr;
    const natsStatus got = js_DirectGetMsg(&raw_back, js, stream.c_str(), &jo, &by_sequence);
    const message_ptr back(raw_back);
    if (got == NATS_OK)
        if (inbound_message m = stored(back.get()); m.has_metadata && m.stream_seq == ack->Sequence)
            out.stored = std::move(m);
    return out;
}

}  // namespace quorvel::fleet
