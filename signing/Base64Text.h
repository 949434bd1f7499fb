#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Larkspur::Base64Text
{
/** Decodes standard base64 with its padding, as minisign writes it. Any
    other character, a missing pad or a decoded length other than
    expectedSize gives nothing. */
std::optional<std::vector<uint8_t>> decode (const std::string& text, size_t expectedSize);

std::string encode (const uint8_t* bytes, size_t size);
} // namespace Larkspur::Base64Text
