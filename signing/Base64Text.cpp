/*
 * Wraps libsodium's base64 codec for standard containers: decoding accepts a text only if it
 * yields exactly the byte count asked for, and encoding drops the terminating zero.
 */
#include "signing/Base64Text.h"

#include <sodium.h>

namespace Larkspur::Base64Text
{
std::optional<std::vector<uint8_t>> decode (const std::string& text, size_t expectedSize)
{
    // One byte more than expected tells a longer text from an exact one.
    std::vector<uint8_t> bytes (expectedSize + 1);
    size_t decoded = 0;
    const char* end = nullptr;

    // Given an end pointer, libsodium stops at a foreign character and still reports success, so
    // end must reach the text's end for trailing characters to be refused.
    if (sodium_base642bin (
            bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || decoded != expectedSize)
        return std::nullopt;

    bytes.resize (decoded);
    return bytes;
}

std::string encode (const uint8_t* bytes, size_t size)
{
    std::string text (sodium_base64_ENCODED_LEN (size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64 (text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize (text.size() - 1); // the terminating zero
    return text;
}
} // namespace Larkspur::Base64Text
