// UTF-8 checking of input text under the encoding_errors policy, and byte-order-mark removal.
#pragma once

#include <string>
#include <string_view>

namespace tulmo {

enum class Utf8Policy {
  STRICT,   // "strict": an offending byte fails with "Invalid UTF-8 sequence encountered"
  REPLACE,  // "replace": each offending byte becomes U+FFFD (EF BF BD)
  DROP,     // any other value: each offending byte is dropped
};

Utf8Policy utf8_policy_from_name(const std::string& encoding_errors);

// True when every byte is below 0x80 (checked eight bytes at a time).
bool is_ascii(std::string_view text);
// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The checked text: the input view itself when it is well formed, otherwise the repair written
// into `repaired` (REPLACE, DROP) or std::runtime_error (STRICT).
std::string_view check_utf8(std::string_view text, Utf8Policy policy, std::string& repaired);

// The input with every well-formed sequence copied and every offending byte handled by policy.
std::string validate_utf8(std::string_view text, const std::string& encoding_errors);

// Removes EF BB BF from the start of a record.
void strip_utf8_bom(std::string& record);
std::string_view strip_utf8_bom(std::string_view record);

}  // namespace tulmo
