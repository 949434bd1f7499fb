#pragma once

#include "signing/MinisignFormat.h"
#include "signing/MinisignPublicKey.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Larkspur
{
/** A detached signature file (.minisig) in minisign's format, read whole:
    its four lines, the algorithm, key id and signature of the second, the
    trusted comment and its global signature. Reading checks the form only;
    SignatureCheck judges whether it signs anything. */
struct MinisignSignature
{
    enum class Algorithm
    {
        legacy,    ///< "Ed": the file itself is signed (minisign -l)
        prehashed, ///< "ED": its BLAKE2b-512 digest is (minisign's default)
    };

    using Bytes = std::array<uint8_t, MinisignFormat::signatureSize>;

    std::string untrustedComment;
    Algorithm algorithm = Algorithm::prehashed;
    MinisignPublicKey::KeyId keyId{};
    Bytes signature{};
    std::string trustedComment;
    Bytes globalSignature{};

    /** Reads a .minisig. Nothing for a text that is not one: a line missing
        or without its prefix, base64 that does not decode to the exact
        record, an unknown algorithm, a comment over minisign's limits, a
        file longer than MinisignFormat::maxSignatureFileSize. Lines may end
        in "\n" or "\r\n"; what follows the fourth line is not read, as
        minisign does not read it. */
    static std::optional<MinisignSignature> fromText (const std::string& text);

    /** The file as minisign writes it, four lines each ending in "\n". */
    std::string toText() const;

    /** The file names the trusted comment gives in its "file:" fields
        (minisign writes one), none when it names no file. */
    std::vector<std::string> fileNames() const;

    /** What the global signature signs: the signature, then the trusted
        comment's text. */
    std::string globallySignedBytes() const;
};
} // namespace Larkspur
