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

// `text` without the source positions that the client writes into its
// error texts: "(conn.c:1905): Authorization Violation" gives
// "Authorization Violation", "Error: (js.c:1750): Server Shutdown" gives
// "Error: Server Shutdown".
inline std::string without_source_positions(const std::string& text)
{
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '/';
    };
    // Where "(FILE.c:LINE)", with a ':' and blanks after it, that starts at
    // `at` ends; `at` when none starts there.
    const auto position_end = [&](std::size_t at) {
        std::size_t i = at + 1;
        while (i < text.size() && name_char(text[i]))
            ++i;
        const std::size_t name = i - at - 1;
        if (text[at] != '(' || name < 3 || text[i - 2] != '.' ||
            (text[i - 1] != 'c' && text[i - 1] != 'h') || i == text.size() || text[i] != ':')
            return at;
        const std::size_t digits = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == digits || i == text.size() || text[i] != ')')
            return at;
        ++i;
        if (i < text.size() && text[i] == ':')
            ++i;
        while (i < text.size() && text[i] == ' ')
            ++i;
        return i;
    };
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = position_end(at);
        if (end == at)
            out += text[at++];
        else
            at = end;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ':'))
        out.pop_back();
    return out;
}

// Why a call of the client failed with `s`, for a line or a figure: the
// words that the client noted for it on this thread (the server's reason
// where the server refused: "Authorization Violation", "Server Shutdown"),
// without source positions, or else the status's own text; and the
// JetStream error code when there is one. A note left by an earlier failure
// of another status is not taken.
inline std::string status_text(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0))
{
    natsStatus noted = NATS_OK;
    const char* last = nats_GetLastError(&noted);
    std::string text = last != nullptr && noted == s ? without_source_positions(last) : "";
    if (text.empty())
        text = natsStatus_GetText(s);
    if (code != 0)
        text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

}  // namespace quorvel::fleet
