// 8-bit text as the filters see it. Plain value type; no operation throws
// except on exhaustion of memory, which ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class HostString {
public:
    HostString() = default;
    HostString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit by design
    explicit HostString(std::string text) : text_(std::move(text)) {}
    explicit HostString(int64_t number) : text_(std::to_string(number)) {}
    explicit HostString(int number) : text_(std::to_string(number)) {}
    explicit HostString(char c) : text_(1, c) {}

    void AppendNumber(int64_t n) { text_ += std::to_string(n); }
    void Assign(const char* text) { text_ = text ? text : ""; }
    void Assign(const HostString& other) { text_ = other.text_; }

    // Exact, byte-for-byte comparison.
    bool Equals(const char* text) const { return text && text_ == text; }
    bool Equals(const HostString& other) const { return text_ == other.text_; }

    // Decimal value of the text: optional leading ASCII white space, an
    // optional '+' or '-', then the leading run of decimal digits; anything
    // after the digits is ignored ("0abc" is 0, "12px" is 12). Text without
    // digits gives 0. Values beyond 32 bits saturate rather than wrap.
    int32_t ToNumber() const;

    // The transformation applied before comparing a stored setting with a
    // fixed text: ASCII white space is trimmed at both ends and ASCII
    // letters are upper-cased ("base/4 " becomes "BASE/4"). Other bytes are
    // left as they are.
    void Normalize();

    char First() const { return text_.empty() ? '\0' : text_.front(); }
    bool IsEmpty() const { return text_.empty(); }
    std::size_t Length() const { return text_.size(); }
    const char* CStr() const { return text_.c_str(); }
    const std::string& Str() const { return text_; }

private:
    std::string text_;
};
