// Owners of the engine client's handles, each destroyed with its matching
// *_Destroy. Members declared in the order of creation are destroyed in the
// reverse order, as the client wants. And the text of a failed call.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>

namespace quorvel::fleet {

template <typename T, void (*destroy)(T*)>
struct nats_deleter {
    void operator()(T* p) const noexcept
    {
        if (p != nullptr)
            destroy(p);
    }
};

using options_ptr = std::unique_ptr<natsOptions, nats_deleter<natsOptions, natsOptions_Destroy>>;
using connection_ptr =
    std::unique_ptr<natsConnection, nats_deleter<natsConnection, natsConnection_Destroy>>;
using jetstream_ptr = std::unique_ptr<jsCtx, nats_deleter<jsCtx, jsCtx_Destroy>>;
using subscription_ptr =
    std::unique_ptr<natsSubscription, nats_deleter<natsSubscription, natsSubscription_Destroy>>;
using message_ptr = std::unique_ptr<natsMsg, nats_deleter<natsMsg, natsMsg_Destroy>>;
using metadata_ptr =
    std::unique_ptr<jsMsgMetaData, nats_deleter<jsMsgMetaData, jsMsgMetaData_Destroy>>;
using pub_ack_ptr = std::unique_ptr<jsPubAck, nats_deleter<jsPubAck, jsPubAck_Destroy>>;
using stream_info_ptr =
    std::unique_ptr<jsStreamInfo, nats_deleter<jsStreamInfo, jsStreamInfo_Destroy>>;
using consumer_info_ptr =
    std::unique_ptr<jsConsumerInfo, nats_deleter<jsConsumerInfo, jsConsumerInfo_Destroy>>;
using statistics_ptr =
    std::unique_ptr<natsStatistics, nats_deleter<natsStatistics, natsStatistics_Destroy>>;

// A fetched batch: its list and the messages still in it.
class message_list {
public:
    message_list() = default;
    ~message_list() { natsMsgList_Destroy(&list_); }
    message_list(const message_list&) = delete;
    message_list& operator=(const message_list&) = delete;

    natsMsgList* get() { return &list_; }
    [[nodiscard]] int size() const { return list_.Count; }
    // Takes the message at `i` out of the list.
    message_ptr take(int i)
    {
        message_ptr m(list_.Msgs[i]);
        list_.Msgs[i] = nullptr;
        return m;
    }

private:
    natsMsgList list_{};
};

// The client's text for `s`, the last error it noted on this thread when
// that says more, and the JetStream error code when there is one.
inline std::string status_text(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0))
{
    std::string text = natsStatus_GetText(s);
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && text.find(last) == std::string::npos)
        text += std::string(": ") + last;
    if (code != 0)
        text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

}  // namespace quorvel::fleet
