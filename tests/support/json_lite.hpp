// A small, strict JSON reader for test-vector files: the whole text must be one
// well-formed value, and every accessor throws when the shape is not the one
// the test expects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hyldrex/bytes.hpp>

namespace hyldrex::test::json {

class Value {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    /// Parses exactly one JSON value (RFC 8259) surrounded by optional white
    /// space; throws std::runtime_error with the byte offset on any error.
    static Value parse(std::string_view text);

    Kind kind() const { return kind_; }

    /// Object member; throws if this is not an object or the key is missing.
    const Value& at(std::string_view key) const;
    bool has(std::string_view key) const;
    /// Array elements; throws if this is not an array.
    const std::vector<Value>& items() const;
    /// Throws unless this is a string.
    const std::string& str() const;
    /// The string as hex bytes; throws unless this is a string of hex digits.
    Bytes hex() const;
    /// Throws unless this is a number with an exact integer value.
    int64_t integer() const;
    bool boolean() const;

private:
    friend class Parser;
    [[noreturn]] void wrong(const char* wanted) const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::string text_;  // string content, or a number's literal
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

/// Reads and parses a whole file.
Value parse_file(const std::string& path);

}  // namespace hyldrex::test::json
