// Builds one of the program's TOML files line by line: comments and headers as given, and
// "key = value" lines with strings quoted by the shared escaper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/toml_escape.h"

namespace ovl::core::toml {

class LineWriter {
public:
    explicit LineWriter(HexCase digits = HexCase::upper) : digits_(digits) {}

    void line(std::string_view text);
    void empty() { out_.push_back('\n'); }
    void string(std::string_view key, std::string_view value);
    void unsignedNumber(std::string_view key, std::uint64_t value);
    void signedNumber(std::string_view key, std::int64_t value);
    void boolean(std::string_view key, bool value);
    // A value written exactly as given (already in its TOML form).
    void raw(std::string_view key, std::string_view value);

    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    HexCase digits_;
};

}  // namespace ovl::core::toml
