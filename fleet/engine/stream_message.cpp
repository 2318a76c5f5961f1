// A message of the stream as the engine hands it over.
#include "engine/stream_message.h"

#include "wire/fleet_wire.h"

#include <algorithm>

namespace quorvel::fleet {

inbound_message decode(natsMsg* msg)
{
    inbound_message m;
    const char* subject = natsMsg_GetSubject(msg);
    m.subject = subject != nullptr ? subject : "";
    // The subject is printed; keep it to printable ASCII and a sane length.
    m.shown = m.subject.substr(0, 128);
    std::replace_if(
        m.shown.begin(), m.shown.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    const char* data = natsMsg_GetData(msg);
    const int size = natsMsg_GetDataLength(msg);
    if (data != nullptr)
        m.payload.assign(data, static_cast<std::size_t>(std::max(size, 0)));
    const char* waited_ms = nullptr;
    if (natsMsgHeader_Get(msg, waited_ms_header, &waited_ms) == NATS_OK && waited_ms != nullptr)
        m.waited_ms = std::string(waited_ms).substr(0, 32);
    jsMsgMetaData* raw_meta = nullptr;
    if (natsMsg_GetMetaData(&raw_meta, msg) != NATS_OK)
        return m;
    const metadata_ptr meta(raw_meta);
    m.has_metadata = true;
    m.stream_seq = meta->Sequence.Stream;
    m.server_ns = meta->Timestamp;
    m.num_pending = meta->NumPending;
    m.num_delivered = meta->NumDelivered;
    return m;
}

inbound_message stored(natsMsg* msg)
{
    inbound_message m = decode(msg);
    m.stream_seq = natsMsg_GetSequence(msg);
    m.server_ns = natsMsg_GetTime(msg);
    m.has_metadata = m.stream_seq != 0 && m.server_ns != 0;
    return m;
}

}  // namespace quorvel::fleet
