// Strict recursive-descent JSON reader for test vectors.
#include "json_lite.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "testing.hpp"

namespace hyldrex::test::json {

// Parser walks s_ with a single cursor pos_, and each method consumes exactly its own construct
// and leaves pos_ just past it; as Value's friend it writes straight into Value's private fields.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Parses one value at depth 0, after which only white space may remain, so "1 2" fails with
    // trailing content at byte 2.
    Value document() {
        Value v = value(0);
        skip_ws();
        if (pos_ != s_.size()) fail("trailing content after the value");
        return v;
    }

private:
    static constexpr int max_depth = 64;

    // The message carries pos_ at the moment of failure, so the reported byte is where the parser
    // stopped, not necessarily where the construct began.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("json: " + what + " at byte " + std::to_string(pos_));
    }

    // Only the four JSON white-space characters are skipped; a form feed is left in place and is
    // then rejected by whatever reads next.
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Reads that may run past the end go through peek, so truncated input becomes an error instead
    // of an out-of-range access.
    char peek() {
        if (pos_ >= s_.size()) fail("unexpected end of input");
        return s_[pos_];
    }

    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    // substr clamps at the end of s_, so a truncated "tru" compares unequal and fails rather than
    // reading past the text.
    void literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) fail("unknown literal");
        pos_ += word.size();
    }

    // depth counts enclosing containers: the top value is 0, and a value nested inside 65
    // containers fails.
    Value value(int depth) {
        if (depth > max_depth) fail("nesting too deep");
        skip_ws();
        Value v;
        // Dispatch looks only at the first character; anything unmatched goes to number, which
        // rejects it, so "x" fails with "expected a digit".
        switch (peek()) {
        case '{': object(v, depth); break;
        case '[': array(v, depth); break;
        case '"':
            v.kind_ = Value::Kind::String;
            v.text_ = string();
            break;
        case 't':
            literal("true");
            v.kind_ = Value::Kind::Bool;
            v.bool_ = true;
            break;
        case 'f':
            literal("false");
            v.kind_ = Value::Kind::Bool;
            break;
        // null keeps the default-constructed Kind::Null.
        case 'n': literal("null"); break;
        default:
            v.kind_ = Value::Kind::Number;
            v.text_ = number();
        }
        return v;
    }

    void object(Value& v, int depth) {
        v.kind_ = Value::Kind::Object;
        expect('{');
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return;
        }
        for (;;) {
            skip_ws();
            // Keys must be quoted strings because string() begins with expect('"'), so a trailing
            // comma as in {"a":1,} fails here.
            std::string key = string();
            // A linear scan over earlier keys; members_ keeps source order, and a repeated key is
            // an error rather than the last one winning.
            for (const auto& [k, _] : v.members_)
                if (k == key) fail("duplicate key '" + key + "'");
            skip_ws();
            expect(':');
            v.members_.emplace_back(std::move(key), value(depth + 1));
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect('}');
            return;
        }
    }

    void array(Value& v, int depth) {
        v.kind_ = Value::Kind::Array;
        expect('[');
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return;
        }
        for (;;) {
            // A trailing comma as in [1,] reaches value() with ']' and fails in number().
            v.items_.push_back(value(depth + 1));
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect(']');
            return;
        }
    }

    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            const char c = peek();
            ++pos_;
            if (c == '"') return out;
            // Raw bytes below 0x20, newlines included, must be escaped; bytes 0x80 and above are
            // copied through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = peek();
            ++pos_;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Checked before the loop so the four unchecked reads of s_[pos_++] stay in
                // bounds.
                if (pos_ + 4 > s_.size()) fail("short \\u escape");
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = s_[pos_++];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                    else fail("bad \\u escape");
                }
                // Test vectors are ASCII; anything else means the file is not the expected one.
                if (cp >= 0x80) fail("non-ASCII \\u escape");
                // cp is below 0x80 at this point, so the narrowing to char is exact.
                out += static_cast<char>(cp);
                break;
            }
            default: fail("unknown escape");
            }
        }
    }

    std::string number() {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (pos_ == from) fail("expected a digit");
        };
        // Follows the JSON number grammar: after a leading 0 no digits are consumed, so "01"
        // yields 0 and then fails as trailing content, while "1." and "1e" fail in digits().
        if (peek() == '-') ++pos_;
        if (peek() == '0') ++pos_;
        else digits();
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            digits();
        }
        // Only the literal text is kept; conversion waits until integer() is called.
        return std::string{s_.substr(start, pos_ - start)};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

Value Value::parse(std::string_view text) { return Parser{text}.document(); }

// Rethrows parse errors with the path in front, so a failing test names its vector file.
Value parse_file(const std::string& path) {
    try {
        return Value::parse(slurp(path));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

void Value::wrong(const char* wanted) const {
    // Indexed by Kind's underlying value, so these names must stay in the enum's declaration
    // order.
    static constexpr const char* names[] = {"null", "boolean", "number", "string", "array", "object"};
    throw std::runtime_error(std::string("json: expected ") + wanted + ", found " +
                             names[static_cast<int>(kind_)]);
}

const Value& Value::at(std::string_view key) const {
    if (kind_ != Kind::Object) wrong("object");
    for (const auto& [k, v] : members_)
        if (k == key) return v;
    throw std::runtime_error("json: missing key '" + std::string{key} + "'");
}

bool Value::has(std::string_view key) const {
    if (kind_ != Kind::Object) wrong("object");
    for (const auto& [k, v] : members_)
        if (k == key) return true;
    return false;
}

const std::vector<Value>& Value::items() const {
    if (kind_ != Kind::Array) wrong("array");
    return items_;
}

const std::string& Value::str() const {
    if (kind_ != Kind::String) wrong("string");
    return text_;
}

Bytes Value::hex() const { return from_hex(str()); }

int64_t Value::integer() const {
    if (kind_ != Kind::Number) wrong("number");
    // Any fraction or exponent is rejected even when the value is whole, so "1.0" and "1e2" both
    // throw.
    if (text_.find_first_of(".eE") != std::string::npos)
        throw std::runtime_error("json: expected an integer, found " + text_);
    // errno is cleared first because strtoll sets it only on overflow; the end check confirms the
    // whole literal was consumed.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text_.c_str(), &end, 10);
    if (errno != 0 || end != text_.c_str() + text_.size())
        throw std::runtime_error("json: integer out of range: " + text_);
    return v;
}

bool Value::boolean() const {
    if (kind_ != Kind::Bool) wrong("boolean");
    return bool_;
}

}  // namespace hyldrex::test::json
