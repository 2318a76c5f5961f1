// The views' JSON writer and reader.
#include "common/json.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel::fleet::json {

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

const value& value::operator[](const std::string& key) const
{
    static const value none;
    const auto it = members.find(key);
    return it == members.end() ? none : it->second;
}

namespace {

class reader {
public:
    explicit reader(const std::string& text) : text_(text) {}

    bool whole(value& v)
    {
        return read(v, 0) && (blanks(), at_ == text_.size());
    }

private:
    void blanks()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c)
    {
        blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(const char* w)
    {
        const std::string s(w);
        if (text_.compare(at_, s.size(), s) != 0)
            return false;
        at_ += s.size();
        return true;
    }
    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size())
                return false;
            const char e = text_[at_++];
            if (e == 'n')
                out += '\n';
            else if (e == 't')
                out += '\t';
            else if (e == 'u' && at_ + 4 <= text_.size()) {
                // The writer escapes control bytes only.
                out += static_cast<char>(std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16));
                at_ += 4;
            } else
                out += e;
        }
        return false;
    }
    bool read(value& v, int depth)
    {
        if (depth > 32)
            return false;
        blanks();
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '"') {
            v.type = value::kind::string;
            return string(v.text);
        }
        if (c == '[') {
            ++at_;
            v.type = value::kind::array;
            if (take(']'))
                return true;
            do {
                v.items.emplace_back();
                if (!read(v.items.back(), depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        }
        if (c == '{') {
            ++at_;
            v.type = value::kind::object;
            if (take('}'))
                return true;
            do {
                std::string key;
                if (!string(key) || !take(':') || !read(v.members[key], depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        }
        if (word("true") || word("false")) {
            v.type = value::kind::boolean;
            v.flag = c == 't';
            return true;
        }
        if (word("null"))
            return true;
        const char* begin = text_.c_str() + at_;
        char* end = nullptr;
        v.number = std::strtod(begin, &end);
        if (end == begin)
            return false;
        v.type = value::kind::number;
        at_ += static_cast<std::size_t>(end - begin);
        return true;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<value> parse(const std::string& text)
{
    value v;
    reader r(text);
    if (!r.whole(v))
        return std::nullopt;
    return v;
}

}  // namespace quorvel::fleet::json
