/*
 * Keeps a salted, derived key from which a password can be checked without storing the password
 * itself. MakePasswordVerifier and PasswordMatches both go through DeriveKey, so the same name,
 * salt and password give the same key. EncodePasswordVerifier and DecodePasswordVerifier turn a
 * verifier into bytes and back, with a digest to detect damage. PasswordVerifierFile reads its
 * file on the first Load and afterwards answers from memory; Store replaces both copies. One mutex
 * covers its memory copy and the file access.
 */
#include "server/password_verifier.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/atomic_file.h"
#include "platform/event_log.h"
#include "platform/fd_io.h"

namespace
{

// Exactly eight characters without a closing zero, so it always has to be passed on together with
// its size.
constexpr char kVerifierMagic[8] = {'V', 'e', 'l', 'm', 'o', 'P', 'V', '1'};
// The order in the file is magic, iteration count (4 bytes), salt, key, name length (2 bytes),
// name, digest. This sum covers all but the name, which adds two bytes per UTF-16 unit: a name of
// 3 units makes the file 6 bytes longer.
constexpr size_t kVerifierFixedBytes = sizeof(kVerifierMagic) + 4 + PasswordVerifier::kSaltBytes +
                                       PasswordVerifier::kKeyBytes + 2 + SHA256_DIGEST_LENGTH;
constexpr size_t kVerifierMaxBytes = kVerifierFixedBytes + 2 * PasswordVerifier::kMaxUserNameUnits;

// Writes the low byte first whatever the machine's own order, so U+00E4 becomes E4 00. Both the
// key derivation and the file format depend on it.
std::string Utf16LeBytes(std::u16string_view text)
{
    std::string bytes;
    bytes.reserve(2 * text.size());
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

bool DeriveKey(const PasswordVerifier& verifier, const std::u16string& password,
               std::array<uint8_t, PasswordVerifier::kKeyBytes>& key)
{
    std::string secret = Utf16LeBytes(password);
    std::string salt(reinterpret_cast<const char*>(verifier.salt.data()), verifier.salt.size());
    // The user name is part of the salt, which ties the key to that name. Changing the order or
    // the encoding here would make every key stored earlier fail to match.
    salt += Utf16LeBytes(verifier.userName);
    const bool derived =
        PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()),
                          static_cast<int>(PasswordVerifier::kIterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) == 1;
    // Wipes the copy of the password before its memory is released; a plain memset just before
    // destruction could be optimised away.
    OPENSSL_cleanse(secret.data(), secret.size());
    return derived;
}

// Appends the lowest bytes of value, low byte first: 0x1234 with bytes = 2 gives 34 12. Higher
// bits are dropped, so the value has to fit.
void PutLe(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The caller must already know that at + bytes lies within the input. The inner cast to uint8_t
// keeps a byte of 0x80 or more from being sign-extended where char is signed.
uint32_t GetLe(std::string_view in, size_t at, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return value;
}

void TellUnusable(const std::string& path, const std::string& why)
{
    velmo::platform::ReportEvent(
        velmo::platform::kServiceName, velmo::platform::EventType::Warning,
        "The kept check of the account's password (" + path + ") cannot be used: " + why +
            ". Until the server accepts a sign-in with the password, no sign-in is given the "
            "service's session while the server cannot be reached.");
}

} // namespace

std::optional<PasswordVerifier> MakePasswordVerifier(const std::u16string& userName,
                                                     const std::u16string& password)
{
    // The name limits are those DecodePasswordVerifier applies, so a verifier made here can be
    // read back from its encoded form.
    if (userName.empty() || userName.size() > PasswordVerifier::kMaxUserNameUnits ||
        password.empty())
        return std::nullopt;
    PasswordVerifier verifier;
    verifier.userName = userName;
    // The salt has to be filled before DeriveKey reads it; the || keeps that order and skips the
    // derivation when no random bytes were to be had.
    if (RAND_bytes(verifier.salt.data(), static_cast<int>(verifier.salt.size())) != 1 ||
        !DeriveKey(verifier, password, verifier.key))
        return std::nullopt;
    return verifier;
}

bool PasswordMatches(const PasswordVerifier& verifier, const std::u16string& userName,
                     const std::u16string& password)
{
    // Names are compared unit by unit, so a difference in case alone is a mismatch.
    if (password.empty() || userName != verifier.userName)
        return false;
    std::array<uint8_t, PasswordVerifier::kKeyBytes> key{};
    // CRYPTO_memcmp takes the same time wherever the keys differ, so the duration does not tell
    // how many leading bytes were right.
    return DeriveKey(verifier, password, key) &&
           CRYPTO_memcmp(key.data(), verifier.key.data(), key.size()) == 0;
}

std::string EncodePasswordVerifier(const PasswordVerifier& verifier)
{
    std::string bytes(kVerifierMagic, sizeof(kVerifierMagic));
    PutLe(bytes, PasswordVerifier::kIterations, 4);
    bytes.append(reinterpret_cast<const char*>(verifier.salt.data()), verifier.salt.size());
    bytes.append(reinterpret_cast<const char*>(verifier.key.data()), verifier.key.size());
    PutLe(bytes, static_cast<uint32_t>(verifier.userName.size()), 2);
    bytes += Utf16LeBytes(verifier.userName);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Covers everything written so far, the name included; the digest itself is added after it.
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    bytes.append(reinterpret_cast<const char*>(digest), sizeof(digest));
    return bytes;
}

std::optional<PasswordVerifier> DecodePasswordVerifier(std::string_view bytes)
{
    // The minimum size comes first: it guarantees that the fixed fields read below are there.
    if (bytes.size() < kVerifierFixedBytes || bytes.size() > kVerifierMaxBytes ||
        bytes.substr(0, sizeof(kVerifierMagic)) !=
            std::string_view(kVerifierMagic, sizeof(kVerifierMagic)))
        return std::nullopt;
    size_t at = sizeof(kVerifierMagic);
    // DeriveKey knows only the constant count, so a key made with another one could never match.
    // Changing kIterations therefore makes existing files unusable.
    if (GetLe(bytes, at, 4) != PasswordVerifier::kIterations)
        return std::nullopt;
    at += 4;
    PasswordVerifier verifier;
    std::memcpy(verifier.salt.data(), bytes.data() + at, verifier.salt.size());
    at += verifier.salt.size();
    std::memcpy(verifier.key.data(), bytes.data() + at, verifier.key.size());
    at += verifier.key.size();
    const size_t units = GetLe(bytes, at, 2);
    at += 2;
    // The size must fit the name length exactly: 3 units need kVerifierFixedBytes + 6. This keeps
    // the name loop and the digest comparison inside the input and rules out trailing bytes.
    if (units == 0 || units > PasswordVerifier::kMaxUserNameUnits ||
        bytes.size() != kVerifierFixedBytes + 2 * units)
        return std::nullopt;
    for (size_t i = 0; i < units; ++i)
        verifier.userName += static_cast<char16_t>(GetLe(bytes, at + 2 * i, 2));
    // From here at is both the number of bytes the digest covers and the place where it is stored.
    at += 2 * units;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), at, digest);
    if (std::memcmp(digest, bytes.data() + at, sizeof(digest)) != 0)
        return std::nullopt;
    return verifier;
}

PasswordVerifierFile::PasswordVerifierFile(std::string path) : m_path(std::move(path)) {}

std::optional<PasswordVerifier> PasswordVerifierFile::Load()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The first result is kept even when it is empty, so an unusable file is reported once and a
    // later change to the file goes unnoticed by this object.
    if (!m_loaded) {
        m_kept = ReadFile();
        m_loaded = true;
    }
    return m_kept;
}

// Under the lock.
std::optional<PasswordVerifier> PasswordVerifierFile::ReadFile()
{
    // Without a path the verifier lives in memory only; Store likewise succeeds without writing.
    if (m_path.empty())
        return std::nullopt;
    // Not through a link, and without waiting on a pipe put in its place.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP is what O_NOFOLLOW yields for a link. A missing file is not reported, as it is the
        // normal state before the first Store.
        if (errno == ELOOP)
            TellUnusable(m_path, "it is a link");
        else if (errno != ENOENT)
            TellUnusable(m_path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {
    };
    std::string bytes;
    const char* why = nullptr;
    // The checks use the open descriptor, not the path, so the file examined is the one read even
    // if the path is replaced meanwhile. The size is bounded before the buffer is sized from it.
    if (::fstat(fd, &st) != 0)
        why = "it cannot be examined";
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "others may write it";
    else if (st.st_size < static_cast<off_t>(kVerifierFixedBytes) ||
             st.st_size > static_cast<off_t>(kVerifierMaxBytes))
        why = "it has a wrong size";
    else {
        bytes.resize(static_cast<size_t>(st.st_size));
        if (!velmo::platform::ReadAllAt(fd, bytes.data(), bytes.size(), 0))
            why = "it cannot be read whole";
    }
    ::close(fd);
    std::optional<PasswordVerifier> verifier;
    // Decoding is tried only if no earlier check set a reason; the assignment inside the condition
    // keeps its result for the return.
    if (why == nullptr && !(verifier = DecodePasswordVerifier(bytes)))
        why = "it is damaged";
    if (why != nullptr) {
        TellUnusable(m_path, why);
        return std::nullopt;
    }
    return verifier;
}

bool PasswordVerifierFile::Store(const PasswordVerifier& verifier)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Memory is updated before the write, so Load returns the new verifier even when false is
    // returned here because the file could not be written.
    m_kept = verifier;
    m_loaded = true;
    if (m_path.empty())
        return true;
    std::string error;
    if (velmo::platform::WriteFileAtomically(m_path, EncodePasswordVerifier(verifier), 0600,
                                             &error))
        return true;
    // An old file left in place would let the former password match after a restart, so it is
    // removed when the new one cannot be written. One that never existed counts as removed.
    const bool removed = ::unlink(m_path.c_str()) == 0 || errno == ENOENT;
    velmo::platform::ReportEvent(
        velmo::platform::kServiceName, velmo::platform::EventType::Warning,
        "The check of the account's password could not be kept (" + error + ")" +
            (removed ? "; the one kept before was removed."
                     : "; the one kept before could not be removed either: " +
                           std::string(std::strerror(errno)) + "."));
    return false;
}
