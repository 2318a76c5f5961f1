// The fleet's wire: the stream's subjects, the kinds of message with one
// subject prefix each, a message's payload and its id. Every subject of the
// fleet is spelt here and nowhere else.
//
// A ban travels on "tavro.bans.HOST", HOST the host that made it, with the
// payload "ADDRESS START WAITED", the header waited_ms_header and the
// Nats-Msg-Id "HOST/ADDRESS/START/TOKEN" (TOKEN a random token of the ban's
// own). A lift travels on
// "tavro.bans.HOST.lift" or "tavro.bans.operator.lift-all", with the payload
// "lift ADDRESS WAITED". The stream holds "tavro.bans.>", and every consumer
// reads it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::fleet {

// The kinds of message. Every subject lies under "tavro.bans.", which the
// stream holds and every consumer reads, so that agents that know only bans
// get the others too, and drop them: their subjects are no ban subject, and
// their payloads no ban payload.
enum class message_kind {
    ban,       // "tavro.bans.HOST": a ban that HOST made
    lift,      // "tavro.bans.HOST.lift": HOST lifts its own bans of an address
    lift_all,  // "tavro.bans.operator.lift-all": an operator lifts every host's bans of one
};

// What the stream holds, and what every consumer of it reads: every kind's
// subjects ("tavro.bans.>").
const std::string& stream_subjects();
// The lifts' subjects, both kinds ("tavro.bans.*.*"), for a pass's scan.
const std::string& lift_subjects();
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
// The subject a host publishes the lifts of its own bans on, and the one of
// the operator's lifts of every host's bans.
std::string lift_subject_of(const std::string& host);
const std::string& lift_all_subject();
// A subject of any kind: the kind, and the host for a ban or a host's lift
// ("" for the operator's). Nothing for any other subject.
struct subject_read {
    message_kind kind = message_kind::ban;
    std::string host;
};
std::optional<subject_read> read_subject(const std::string& subject);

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

// The header of a ban's message that carries its WAITED in milliseconds,
// whose whole seconds are the payload's WAITED: the ban's time on the
// server's clock to the millisecond, so that a ban made a moment after a
// lift is never taken for one before it. Agents that read only the payload
// ignore it.
inline constexpr const char* waited_ms_header = "Tavro-Waited-Ms";
// The header's milliseconds, when its value is plain decimal digits whose
// whole seconds are `waited` (the payload's WAITED); nothing otherwise.
std::optional<std::int64_t> parse_waited_ms(const std::string& text, std::int64_t waited);
// The message, or nothing with `why` set when the payload is not exactly
// that: too long, a byte that is not printable ASCII, a missing or extra
// field, a number that is not plain decimal digits, an address that fails
// is_address.
std::optional<ban_message> parse_payload(const std::string& payload, std::string& why);

// A lift as a message carries it: "lift ADDRESS WAITED", in the ban's
// alphabet and size. WAITED is how many milliseconds it waited on the
// origin before it was sent (a ban's WAITED is in seconds: a lift's time is
// kept finer, so that a ban made a moment after it is not taken as before). Its first field is no address, so a ban's parser
// refuses it. The lift covers the bans of its host (of every host, for the
// operator's) that began at or before its own time: the server's time of the
// message less WAITED.
struct lift_message {
    std::string address;
    std::int64_t waited_ms = 0;
};
std::string lift_payload_of(const lift_message& m);
// The lift, or nothing with `why` set, as parse_payload checks a ban.
std::optional<lift_message> parse_lift_payload(const std::string& payload, std::string& why);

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
