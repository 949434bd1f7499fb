/*
 * Converts a minisign public key between its text forms and its id and key bytes. Reading splits
 * the text into lines, picks the base64 one, decodes it to a fixed-size record and slices that;
 * writing builds the same record in reverse.
 */
#include "signing/MinisignPublicKey.h"

#include "signing/Base64Text.h"
#include "signing/TextLines.h"

#include <algorithm>
#include <cstring>

namespace Larkspur
{
namespace Format = MinisignFormat;

std::optional<MinisignPublicKey> MinisignPublicKey::fromText (const std::string& text)
{
    auto lines = textLines (text);

    // Blank lines at the end are tolerated, but one before the key still counts and makes the text
    // unreadable.
    while (! lines.empty() && lines.back().empty())
        lines.pop_back();

    std::string keyLine;

    if (lines.size() == 1)
        keyLine = lines[0];
    else if (lines.size() == 2 && lines[0].rfind (Format::untrustedCommentPrefix, 0) == 0)
        keyLine = lines[1];
    else
        return std::nullopt;

    const auto record = Base64Text::decode (keyLine, Format::publicKeyRecordSize);

    if (! record || std::memcmp (record->data(), Format::legacyAlgorithm, Format::algorithmSize) != 0)
        return std::nullopt;

    KeyId keyId;
    KeyBytes key;
    // The 42 bytes are the algorithm at 0-1, the id at 2-9 and the key at 10-41; decode has
    // already guaranteed that length.
    const auto* idStart = record->data() + Format::algorithmSize;
    std::copy (idStart, idStart + keyId.size(), keyId.begin());
    std::copy (idStart + keyId.size(), idStart + keyId.size() + key.size(), key.begin());
    return MinisignPublicKey (keyId, key);
}

std::string MinisignPublicKey::toLine() const
{
    std::array<uint8_t, Format::publicKeyRecordSize> record{};
    std::memcpy (record.data(), Format::legacyAlgorithm, Format::algorithmSize);
    std::copy (id.begin(), id.end(), record.begin() + Format::algorithmSize);
    std::copy (bytes.begin(), bytes.end(), record.begin() + Format::algorithmSize + Format::keyIdSize);
    return Base64Text::encode (record.data(), record.size());
}

std::string MinisignPublicKey::toFileText() const
{
    return std::string (Format::untrustedCommentPrefix) + "minisign public key " + keyIdText() + "\n" + toLine() + "\n";
}

std::string MinisignPublicKey::keyIdText() const { return keyIdText (id); }

std::string MinisignPublicKey::keyIdText (const KeyId& keyId)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;

    // Walks from the last byte to the first: an id stored as 34 12 and six zero bytes prints as
    // "0000000000001234".
    for (auto it = keyId.rbegin(); it != keyId.rend(); ++it)
    {
        text += digits[*it >> 4];
        text += digits[*it & 0x0f];
    }

    return text;
}
} // namespace Larkspur
