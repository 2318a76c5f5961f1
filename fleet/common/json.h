// JSON as the views need it: a writer of one line, and a reader of what
// that writer makes (objects, arrays, strings, numbers, true, false, null).
// Any thread; no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fleet::json {

// `text` as a JSON string, quotes included; bytes below 0x20 as \u00XX,
// bytes of 0x80 and above as they are.
std::string quoted(const std::string& text);

// One object, its members in the order they are added.
class object {
public:
    object& text(const std::string& key, const std::string& value)
    {
        return member(key, quoted(value));
    }
    object& number(const std::string& key, std::int64_t value)
    {
        return member(key, std::to_string(value));
    }
    object& count(const std::string& key, std::uint64_t value)
    {
        return member(key, std::to_string(value));
    }
    object& flag(const std::string& key, bool value) { return member(key, value ? "true" : "false"); }
    // A value written already: an object, an array, a number with a point, null.
    object& member(const std::string& key, const std::string& json)
    {
        body_ += (body_.empty() ? "" : ",") + quoted(key) + ":" + json;
        return *this;
    }
    [[nodiscard]] std::string str() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

// One value that the reader read.
struct value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<value> items;
    std::map<std::string, value> members;

    // The member `key` of an object, or a null value when there is none.
    [[nodiscard]] const value& operator[](const std::string& key) const;
    [[nodiscard]] std::int64_t integer() const { return static_cast<std::int64_t>(number); }
};

// The value that `text` holds, alone but for blanks; nothing when it is no
// such value, or nests deeper than 32.
std::optional<value> parse(const std::string& text);

}  // namespace quorvel::fleet::json
