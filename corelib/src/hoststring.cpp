/*
 * Parses a leading decimal integer from the text, clamped to the int32 range, and trims and
 * uppercases the text in place.
 */
#include <climits>

#include "host/hoststring.h"

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

int32_t HostString::ToNumber() const {
    std::size_t i = 0;
    while (i < text_.size() && IsSpace(text_[i])) ++i;
    bool negative = false;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
    int64_t value = 0;
    // Parsing stops at the first non-digit, and text with no digits gives 0.
    for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) {
        value = value * 10 + (text_[i] - '0');
        // Capping at INT32_MAX + 1 keeps long digit strings from overflowing and lets
        // "-2147483648" reach INT32_MIN; "99999999999" gives INT32_MAX.
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return int32_t(value);
}

void HostString::Normalize() {
    std::size_t begin = 0, end = text_.size();
    while (begin < end && IsSpace(text_[begin])) ++begin;
    while (end > begin && IsSpace(text_[end - 1])) --end;
    text_ = text_.substr(begin, end - begin);
    // Only the ASCII letters a to z change.
    for (char& c : text_)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}
