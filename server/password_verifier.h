#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// What the service keeps of the account's password from the last sign-in the server accepted,
// so that it can tell the right password while the server cannot be reached: a salted, slow key
// derivation (PBKDF2-HMAC-SHA256) bound to the account's user name, never the password.
//
// The derivation's input is the password's UTF-16LE bytes; its salt is 16 random bytes followed
// by the user name's UTF-16LE bytes, so a verifier speaks for that user alone.
struct PasswordVerifier {
    static constexpr uint32_t kIterations = 600000;
    static constexpr size_t kSaltBytes = 16;
    static constexpr size_t kKeyBytes = 32;
    static constexpr size_t kMaxUserNameUnits = 1024;

    std::u16string userName;
    std::array<uint8_t, kSaltBytes> salt{};
    std::array<uint8_t, kKeyBytes> key{};
};

// A verifier of password for userName with a fresh salt (slow). nullopt for an empty user name
// or password, or when no random bytes can be had.
std::optional<PasswordVerifier> MakePasswordVerifier(const std::u16string& userName,
                                                     const std::u16string& password);

// Whether password is the one verifier was made of, for the same user name (slow; compared in
// constant time). Never for an empty password.
bool PasswordMatches(const PasswordVerifier& verifier, const std::u16string& userName,
                     const std::u16string& password);

// The file's bytes, little-endian: "VelmoPV1", the iteration count (4), the salt (16), the key
// (32), the user name's length in UTF-16 units (2) and its UTF-16LE bytes, then the SHA-256 of
// everything before it (32).
std::string EncodePasswordVerifier(const PasswordVerifier& verifier);
// nullopt for bytes that are not exactly such a file with this build's iteration count.
std::optional<PasswordVerifier> DecodePasswordVerifier(std::string_view bytes);

// The verifier kept in a file of the service's data folder (0600, replaced atomically). Read
// once, at its first use; the last one stored speaks for the rest of the run, also when the
// disk did not take it. A file that cannot be used (torn, flipped, a link, not a regular file,
// not the service's own, of a wrong size) counts as none, told once in the event log. Empty
// path: kept in memory only.
class PasswordVerifierFile
{
  public:
    explicit PasswordVerifierFile(std::string path);
    PasswordVerifierFile(const PasswordVerifierFile&) = delete;
    PasswordVerifierFile& operator=(const PasswordVerifierFile&) = delete;

    std::optional<PasswordVerifier> Load();
    // Keeps verifier. When the file cannot be written the old one is removed, so that a later
    // start never takes a password the server no longer accepts; false then.
    bool Store(const PasswordVerifier& verifier);

  private:
    std::optional<PasswordVerifier> ReadFile();

    const std::string m_path;
    std::mutex m_lock; // guards the members below and the file
    bool m_loaded = false;
    std::optional<PasswordVerifier> m_kept;
};
