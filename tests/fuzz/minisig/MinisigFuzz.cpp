// Detached signature files (.minisig) as a server may answer them: the
// parser, its writer and the check must hold together for any text.
//
// Input: the whole input is the signature file's text.

#include "signing/MinisignSignature.h"
#include "signing/SignatureCheck.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/minisig/FuzzKey.h"

#include <cstring>
#include <string>

namespace
{
using namespace Larkspur;

void checkRoundTrip (const MinisignSignature& sig)
{
    // What the writer makes of a parsed signature reads back the same.
    const auto again = MinisignSignature::fromText (sig.toText());
    LARKSPUR_FUZZ_CHECK (again.has_value());
    LARKSPUR_FUZZ_CHECK (again->algorithm == sig.algorithm);
    LARKSPUR_FUZZ_CHECK (again->keyId == sig.keyId);
    LARKSPUR_FUZZ_CHECK (again->signature == sig.signature);
    LARKSPUR_FUZZ_CHECK (again->globalSignature == sig.globalSignature);
    LARKSPUR_FUZZ_CHECK (again->trustedComment == sig.trustedComment);
    LARKSPUR_FUZZ_CHECK (again->untrustedComment == sig.untrustedComment);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const auto publicKey = FuzzKey::key().publicKey();
    const std::string text (reinterpret_cast<const char*> (data), size);
    const auto parsed = MinisignSignature::fromText (text);

    if (parsed)
    {
        LARKSPUR_FUZZ_CHECK (size <= MinisignFormat::maxSignatureFileSize);
        LARKSPUR_FUZZ_CHECK (parsed->trustedComment.find ('\n') == std::string::npos);
        checkRoundTrip (*parsed);
    }

    const auto verdict =
        SignatureCheck::verify (publicKey, FuzzKey::signedData, std::strlen (FuzzKey::signedData), text, FuzzKey::signedName);

    // Each verdict past the form needs a form that reads, and each past the
    // key id needs the key's id.
    LARKSPUR_FUZZ_CHECK ((verdict == SignatureVerdict::unreadable) == ! parsed.has_value());

    if (parsed && parsed->keyId != publicKey.getKeyId())
        LARKSPUR_FUZZ_CHECK (verdict == SignatureVerdict::otherKey);

    if (verdict == SignatureVerdict::valid)
        for (const auto& name : parsed->fileNames())
            LARKSPUR_FUZZ_CHECK (name == FuzzKey::signedName);

    // The same text read as a public key: whatever reads writes back.
    if (const auto key = MinisignPublicKey::fromText (text))
        LARKSPUR_FUZZ_CHECK (MinisignPublicKey::fromText (key->toLine()) == key);

    return 0;
}
