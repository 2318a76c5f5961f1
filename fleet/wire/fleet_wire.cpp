// The fleet's wire: subjects, the payload and the message id. Everything
// here reads outside input, so it accepts exactly the forms it documents and
// nothing around them.
#include "wire/fleet_wire.h"

#include "tavro.h"
#include "wire/checked.h"
#include "wire/decimal.h"

#include <algorithm>
#include <vector>

namespace quorvel::fleet {

namespace {

const std::string ban_prefix = "tavro.bans.";
const std::string lift_suffix = ".lift";

// The checks that every payload passes: at most max_payload bytes, printable
// ASCII, and `count` fields with one blank between each two. The fields, or
// nothing with `why` set.
std::optional<std::vector<std::string>> fields_of(const std::string& payload, std::size_t count,
                                                  const char* form, std::string& why)
{
    if (payload.size() > max_payload) {
        why = "payload of " + std::to_string(payload.size()) + " bytes, more than " +
              std::to_string(max_payload);
        return std::nullopt;
    }
    const auto unprintable = std::find_if(payload.begin(), payload.end(),
                                          [](char c) { return c < ' ' || c > '~'; });
    if (unprintable != payload.end()) {
        why = "payload holds a byte that is not printable ASCII (" +
              std::to_string(static_cast<unsigned char>(*unprintable)) + ")";
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t blank = payload.find(' ', from);
        fields.push_back(payload.substr(from, blank - from));
        if (blank == std::string::npos)
            break;
        from = blank + 1;
    }
    if (fields.size() != count) {
        why = "payload has " + std::to_string(fields.size()) + " fields, not " + form;
        return std::nullopt;
    }
    return fields;
}

}  // namespace

bool is_host_name(const std::string& text)
{
    if (text.empty() || text.size() > 64)
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

const std::string& stream_subjects()
{
    static const std::string all = ban_prefix + ">";
    return all;
}

const std::string& lift_subjects()
{
    static const std::string lifts = ban_prefix + "*.*";
    return lifts;
}

std::string ban_subject_form() { return ban_prefix + "HOST"; }

std::string subject_of(const std::string& host) { return ban_prefix + host; }

std::optional<std::string> origin_of(const std::string& subject)
{
    if (subject.compare(0, ban_prefix.size(), ban_prefix) != 0)
        return std::nullopt;
    std::string host = subject.substr(ban_prefix.size());
    if (!is_host_name(host))
        return std::nullopt;
    return host;
}

std::string lift_subject_of(const std::string& host) { return ban_prefix + host + lift_suffix; }

const std::string& lift_all_subject()
{
    static const std::string all = ban_prefix + "operator.lift-all";
    return all;
}

std::optional<subject_read> read_subject(const std::string& subject)
{
    if (const std::optional<std::string> host = origin_of(subject))
        return subject_read{message_kind::ban, *host};
    if (subject == lift_all_subject())
        return subject_read{message_kind::lift_all, ""};
    const bool lift = subject.size() > ban_prefix.size() + lift_suffix.size() &&
                      subject.compare(subject.size() - lift_suffix.size(), lift_suffix.size(),
                                      lift_suffix) == 0;
    if (!lift)
        return std::nullopt;
    if (const std::optional<std::string> host =
            origin_of(subject.substr(0, subject.size() - lift_suffix.size())))
        return subject_read{message_kind::lift, *host};
    return std::nullopt;
}

std::string payload_of(const ban_message& m)
{
    return m.address + " " + std::to_string(m.start) + " " + std::to_string(m.waited);
}

std::optional<checked_address> check_address(const std::string& text)
{
    const std::optional<parsed_address> parsed = parse_address(text);
    if (!parsed)
        return std::nullopt;
    return checked_address{text, *parsed, address_text(*parsed)};
}

std::optional<std::int64_t> parse_waited_ms(const std::string& text, std::int64_t waited)
{
    std::int64_t ms = 0;
    if (!parse_count(text, ms) || ms / 1000 != waited)
        return std::nullopt;
    return ms;
}

std::optional<ban_read> read_ban_payload(const std::string& payload,
                                         const std::optional<std::string>& waited_ms_text,
                                         std::string& why)
{
    const std::optional<std::vector<std::string>> fields =
        fields_of(payload, 3, "ADDRESS START WAITED", why);
    if (!fields)
        return std::nullopt;
    std::optional<checked_address> address = check_address((*fields)[0]);
    if (!address) {
        why = "no address literal in the payload";
        return std::nullopt;
    }
    ban_read b;
    b.address = std::move(*address);
    if (!parse_count((*fields)[1], b.start) || !parse_count((*fields)[2], b.waited)) {
        why = "START or WAITED is not a plain decimal number";
        return std::nullopt;
    }
    const std::optional<std::int64_t> ms =
        waited_ms_text ? parse_waited_ms(*waited_ms_text, b.waited) : std::nullopt;
    b.waited_ms = ms ? *ms : b.waited * 1000;
    return b;
}

std::optional<ban_message> parse_payload(const std::string& payload, std::string& why)
{
    const std::optional<ban_read> b = read_ban_payload(payload, std::nullopt, why);
    if (!b)
        return std::nullopt;
    return ban_message{b->address.text, b->start, b->waited};
}

std::string lift_payload_of(const lift_message& m)
{
    return "lift " + m.address + " " + std::to_string(m.waited_ms);
}

std::optional<lift_read> read_lift_payload(const std::string& payload, std::string& why)
{
    const std::optional<std::vector<std::string>> fields =
        fields_of(payload, 3, "lift ADDRESS WAITED", why);
    if (!fields)
        return std::nullopt;
    if ((*fields)[0] != "lift") {
        why = "a lift's payload does not begin with \"lift\"";
        return std::nullopt;
    }
    std::optional<checked_address> address = check_address((*fields)[1]);
    if (!address) {
        why = "no address literal in the payload";
        return std::nullopt;
    }
    lift_read l;
    l.address = std::move(*address);
    if (!parse_count((*fields)[2], l.waited_ms)) {
        why = "WAITED is not a plain decimal number";
        return std::nullopt;
    }
    return l;
}

std::optional<lift_message> parse_lift_payload(const std::string& payload, std::string& why)
{
    const std::optional<lift_read> l = read_lift_payload(payload, why);
    if (!l)
        return std::nullopt;
    return lift_message{l->address.text, l->waited_ms};
}

std::string message_id(const std::string& host, const std::string& address, std::int64_t start)
{
    return host + "/" + address + "/" + std::to_string(start);
}
std::string publication_id(const std::string& ban_id, const std::string& token)
{
    return ban_id + "/" + token;
}

}  // namespace quorvel::fleet
