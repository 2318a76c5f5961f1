// The fleet's wire: the stream's subjects, the kinds of message with one
// subject prefix each, a message's payload and its id. Every subject of the
// fleet is spelt here and nowhere else.
//
// A ban travels on "tavro.bans.HOST", HOST the host that made it, with the
// payload "ADDRESS START WAITED" and the Nats-Msg-Id "HOST/ADDRESS/START/TOKEN"
// (TOKEN a random token of the ban's own). The stream holds "tavro.bans.>",
// and every consumer reads it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet {

// The kinds of message, each on subjects of its own: "PREFIX" + HOST.
enum class message_kind {
    ban,  // "tavro.bans.HOST": a ban that HOST made
};

// "tavro.bans." for a ban.
const std::string& subject_prefix(message_kind kind);
// What the stream holds, and what every consumer of it reads: every kind's
// subjects ("tavro.bans.>").
const std::string& stream_subjects();
// The form of a ban's subject, for messages: "tavro.bans.HOST".
std::string ban_subject_form();

// Letters, digits, '-' and '_', 1 to 64 of them: a host name, and so a
// subject token, a durable consumer's name and a message id field.
bool is_host_name(const std::string& text);

// The subject a host publishes its bans on.
std::string subject_of(const std::string& host);
// The host named by a ban subject, "tavro.bans.HOST", or nothing when the
// subject is no such subject or HOST is no host name.
std::optional<std::string> origin_of(const std::string& subject);

// A ban as a message carries it: "ADDRESS START WAITED", ASCII, one blank
// between fields. START is the ban's start in seconds since the epoch on the
// origin's clock; WAITED how many seconds the publication waited on the
// origin before it was sent (0 when sent at once).
struct ban_message {
    std::string address;
    std::int64_t start = 0;
    std::int64_t waited = 0;
};
constexpr std::size_t max_payload = 256;
std::string payload_of(const ban_message& m);
// The message, or nothing with `why` set when the payload is not exactly
// that: too long, a byte that is not printable ASCII, a missing or extra
// field, a number that is not plain decimal digits, an address that fails
// is_address.
std::optional<ban_message> parse_payload(const std::string& payload, std::string& why);

// A ban's id: host, address and start joined by '/', which none of them can
// hold. The same ban always has the same id.
std::string message_id(const std::string& host, const std::string& address,
                       std::int64_t start);
// The Nats-Msg-Id of a publication of the ban `ban_id`: the id, '/' and a
// token of the ban's own. The server drops an id it has seen within its
// duplicate window on any subject; a token that no other host can know
// before the message is stored keeps another host from taking the id first.
std::string publication_id(const std::string& ban_id, const std::string& token);

}  // namespace quorvel::fleet
