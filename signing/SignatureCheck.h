#pragma once

#include "signing/MinisignPublicKey.h"

#include <cstddef>
#include <string>

namespace Larkspur
{
/** What checking a file against its detached signature found. */
enum class SignatureVerdict
{
    valid,             ///< signed with the key, comment intact, for this file
    unreadable,        ///< missing, empty, cut short, or not a minisign signature at all
    otherKey,          ///< a well-formed signature from another key
    badSignature,      ///< the key's id, but the file (or the signature) was changed
    badTrustedComment, ///< the trusted comment (or its signature) was changed
    otherFile,         ///< a valid signature whose trusted comment names another file
};

/** Checks data against a .minisig as minisign verifies it, in this order:
    its form, the key id, the signature over the data (over its BLAKE2b-512
    digest for "ED"), the global signature over the trusted comment; and then,
    because a valid signature could otherwise be moved onto another file with
    the same bytes (a list for betas offered for the list of releases, say),
    every "file:" name in the trusted comment must be expectedName. */
namespace SignatureCheck
{
SignatureVerdict verify (const MinisignPublicKey& key,
                         const void* data,
                         size_t size,
                         const std::string& signatureFileText,
                         const std::string& expectedName);

/** A few words on a verdict, for the maker's tools and diagnostics. */
const char* describe (SignatureVerdict verdict);
} // namespace SignatureCheck
} // namespace Larkspur
