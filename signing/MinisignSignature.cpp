/*
 * Reads and writes minisign's four-line signature files and extracts what a verifier needs from
 * them. Parsing goes from the cheap checks of size, line count and prefixes to the base64 records,
 * and gives a value only once all of them pass. No cryptography happens here, so a parsed
 * signature is merely well formed.
 */
#include "signing/MinisignSignature.h"

#include "signing/Base64Text.h"
#include "signing/TextLines.h"

#include <cstring>

namespace Larkspur
{
namespace Format = MinisignFormat;

namespace
{
constexpr size_t signatureLineCount = 4;

bool startsWith (const std::string& text, const char* prefix) { return text.rfind (prefix, 0) == 0; }

// Splits at each tab and keeps empty fields: "timestamp:1\tfile:a" gives "timestamp:1" and
// "file:a", and an empty comment gives one empty field. The last field is the one with no tab
// after it.
std::vector<std::string> trustedCommentFields (const std::string& comment)
{
    std::vector<std::string> fields;
    size_t start = 0;

    for (;;)
    {
        const auto end = comment.find (Format::fieldSeparator, start);
        fields.push_back (comment.substr (start, end == std::string::npos ? std::string::npos : end - start));

        if (end == std::string::npos)
            return fields;

        start = end + 1;
    }
}
} // namespace

std::optional<MinisignSignature> MinisignSignature::fromText (const std::string& text)
{
    if (text.size() > Format::maxSignatureFileSize)
        return std::nullopt;

    const auto lines = textLines (text);

    // The line count is tested first, since the indexes 0 to 3 used from here on rely on it.
    if (lines.size() < signatureLineCount || ! startsWith (lines[0], Format::untrustedCommentPrefix) ||
        ! startsWith (lines[2], Format::trustedCommentPrefix))
        return std::nullopt;

    MinisignSignature sig;
    sig.untrustedComment = lines[0].substr (std::strlen (Format::untrustedCommentPrefix));
    sig.trustedComment = lines[2].substr (std::strlen (Format::trustedCommentPrefix));

    // The limits apply to the comment text alone, as the prefixes are already cut off.
    if (sig.untrustedComment.size() > Format::maxUntrustedCommentSize ||
        sig.trustedComment.size() > Format::maxTrustedCommentSize)
        return std::nullopt;

    const auto record = Base64Text::decode (lines[1], Format::signatureRecordSize);
    const auto global = Base64Text::decode (lines[3], Format::signatureSize);

    if (! record || ! global)
        return std::nullopt;

    // The two names differ only in the case of the second letter, so the comparison must stay
    // case-sensitive: it decides whether the digest or the file itself is verified.
    if (std::memcmp (record->data(), Format::prehashedAlgorithm, Format::algorithmSize) == 0)
        sig.algorithm = Algorithm::prehashed;
    else if (std::memcmp (record->data(), Format::legacyAlgorithm, Format::algorithmSize) == 0)
        sig.algorithm = Algorithm::legacy;
    else
        return std::nullopt;

    // Of the record's 74 bytes, the id takes 2-9 and the signature 10-73.
    const auto* idStart = record->data() + Format::algorithmSize;
    std::copy (idStart, idStart + Format::keyIdSize, sig.keyId.begin());
    std::copy (idStart + Format::keyIdSize, idStart + Format::keyIdSize + Format::signatureSize, sig.signature.begin());
    std::copy (global->begin(), global->end(), sig.globalSignature.begin());
    return sig;
}

std::string MinisignSignature::toText() const
{
    std::array<uint8_t, Format::signatureRecordSize> record{};
    std::memcpy (record.data(),
                 algorithm == Algorithm::prehashed ? Format::prehashedAlgorithm : Format::legacyAlgorithm,
                 Format::algorithmSize);
    std::copy (keyId.begin(), keyId.end(), record.begin() + Format::algorithmSize);
    std::copy (signature.begin(), signature.end(), record.begin() + Format::algorithmSize + Format::keyIdSize);

    return std::string (Format::untrustedCommentPrefix) + untrustedComment + "\n" +
           Base64Text::encode (record.data(), record.size()) + "\n" + Format::trustedCommentPrefix + trustedComment + "\n" +
           Base64Text::encode (globalSignature.data(), globalSignature.size()) + "\n";
}

std::vector<std::string> MinisignSignature::fileNames() const
{
    std::vector<std::string> names;

    for (const auto& field : trustedCommentFields (trustedComment))
        if (startsWith (field, Format::fileFieldPrefix))
            names.push_back (field.substr (std::strlen (Format::fileFieldPrefix)));

    return names;
}

// The 64 raw signature bytes come first, directly followed by the comment without its prefix or
// line ending. They may include zeros, so callers must use the string's size and not treat it as a
// C string.
std::string MinisignSignature::globallySignedBytes() const
{
    return std::string (reinterpret_cast<const char*> (signature.data()), signature.size()) + trustedComment;
}
} // namespace Larkspur
