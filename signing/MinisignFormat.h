#pragma once

#include <cstddef>
#include <cstdint>

/** The layout of minisign's public keys, secret keys and signature files,
    the format the maker signs firmware in with Debian's `minisign` tool.

    A public key is one base64 line (after an untrusted comment line in a
    .pub file) of: algorithm "Ed", an 8-byte key id, a 32-byte Ed25519 key.

    A signature file (.minisig) has four lines:
      untrusted comment: <anything>
      <base64 of: algorithm, 8-byte key id, 64-byte Ed25519 signature>
      trusted comment: <text, by default "timestamp:<t>\tfile:<name>[\thashed]">
      <base64 of the 64-byte global signature over the signature and the
       trusted comment's text>
    Algorithm "ED" signs the BLAKE2b-512 digest of the file (what minisign
    makes by default); "Ed" signs the file itself (minisign -l). */
namespace Larkspur::MinisignFormat
{
inline constexpr size_t algorithmSize = 2;
inline constexpr size_t keyIdSize = 8;
inline constexpr size_t publicKeySize = 32;
inline constexpr size_t secretKeySize = 64;
inline constexpr size_t signatureSize = 64;

/** The BLAKE2b digest a prehashed signature signs: BLAKE2b-512. */
inline constexpr size_t prehashSize = 64;

inline constexpr char legacyAlgorithm[algorithmSize + 1] = "Ed";
inline constexpr char prehashedAlgorithm[algorithmSize + 1] = "ED";

/** Algorithm, key id, key: the bytes of a public key's base64 line. */
inline constexpr size_t publicKeyRecordSize = algorithmSize + keyIdSize + publicKeySize;

/** Algorithm, key id, signature: the bytes of a signature's second line. */
inline constexpr size_t signatureRecordSize = algorithmSize + keyIdSize + signatureSize;

inline constexpr const char* untrustedCommentPrefix = "untrusted comment: ";
inline constexpr const char* trustedCommentPrefix = "trusted comment: ";

/** minisign's own limits on a comment line's length (COMMENTMAXBYTES,
    TRUSTEDCOMMENTMAXBYTES). */
inline constexpr size_t maxUntrustedCommentSize = 1024;
inline constexpr size_t maxTrustedCommentSize = 8192;

/** Far above the largest signature file minisign writes (four lines within
    the limits above); anything longer is not one. */
inline constexpr size_t maxSignatureFileSize = 16 * 1024;

/** The trusted comment's field that names the signed file, and the
    separator between its fields. */
inline constexpr const char* fileFieldPrefix = "file:";
inline constexpr char fieldSeparator = '\t';

/** Secret key files: algorithm "Ed", key derivation ("Sc" for scrypt, or
    none: two zero bytes, minisign -W), checksum algorithm "B2", a 32-byte
    salt, two 8-byte scrypt limits, then the key number, the 64-byte secret
    key and a 32-byte BLAKE2b checksum of algorithm, key id and key. */
inline constexpr size_t kdfAlgorithmSize = 2;
inline constexpr size_t checksumAlgorithmSize = 2;
inline constexpr size_t kdfSaltSize = 32;
inline constexpr size_t kdfLimitSize = 8;
inline constexpr size_t keyChecksumSize = 32;
inline constexpr char checksumAlgorithm[checksumAlgorithmSize + 1] = "B2";
inline constexpr char scryptAlgorithm[kdfAlgorithmSize + 1] = "Sc";
inline constexpr size_t secretKeyRecordSize = algorithmSize + kdfAlgorithmSize + checksumAlgorithmSize + kdfSaltSize +
                                              2 * kdfLimitSize + keyIdSize + secretKeySize + keyChecksumSize;
} // namespace Larkspur::MinisignFormat
