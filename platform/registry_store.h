#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stand-in for the machine-wide registry: one file of keys, each holding named string and
// 32-bit values. Key and value names are compared without regard to ASCII case and are plain
// data: a key named "../x" is a key, never a path. Opening a key creates it, as the original
// did, so even a read can write the file. Every change rewrites the whole file atomically under
// a lock, so concurrent writers in threads or processes lose nothing. Texts are UTF-8.
namespace velmo::platform
{

enum class RegistryValueType { String, Dword };

struct RegistryValue {
    RegistryValueType type = RegistryValueType::String;
    std::string text;         // String
    std::uint32_t number = 0; // Dword

    bool operator==(const RegistryValue&) const = default;
};

struct RegistryChange {
    std::string key;
    std::string name;
    RegistryValue value;
};

class RegistryDocument;

struct RegistryRead {
    bool opened = false;                // false: the store could not be read or written
    std::optional<RegistryValue> value; // absent when the key has no such value
    std::string error;
};

class RegistryStore
{
  public:
    explicit RegistryStore(std::string path);

    const std::string& Path() const { return m_path; }

    // Opens (and so creates) the key, then reads one value.
    RegistryRead Read(std::string_view key, std::string_view name) const;

    // Open the key and set the value; false with a reason when the store cannot be written.
    bool WriteString(std::string_view key, std::string_view name, std::string_view text,
                     std::string* error = nullptr) const;
    bool WriteDword(std::string_view key, std::string_view name, std::uint32_t number,
                    std::string* error = nullptr) const;

    // The whole store in one read, for callers that read many values at once. A missing store
    // reads as empty; nullopt with a reason when it cannot be read or is damaged.
    std::optional<RegistryDocument> Load(std::string* error = nullptr) const;

    // Creates every key of `keys` and sets every change in one locked rewrite, so a batch costs
    // one flush; nothing is written when nothing changes. A damaged store is never overwritten.
    bool WriteBatch(const std::vector<std::string>& keys,
                    const std::vector<RegistryChange>& changes,
                    std::string* error = nullptr) const;

  private:

    std::string m_path;
};

// The file's contents, exposed for the store and its tests.
class RegistryDocument
{
  public:
    struct Value {
        std::string name;
        RegistryValue value;
    };
    struct Key {
        std::string name;
        std::vector<Value> values;
    };

    // nullopt with a reason for a file that is not a store.
    static std::optional<RegistryDocument> Parse(std::string_view text, std::string* error);
    std::string Serialize() const;

    const Key* FindKey(std::string_view key) const;
    // Creates the key when missing; true when it was created.
    bool EnsureKey(std::string_view key);
    // True when the stored value changed (the key is created as needed).
    bool SetValue(std::string_view key, std::string_view name, const RegistryValue& value);

    const std::vector<Key>& Keys() const { return m_keys; }

  private:
    Key* FindKeyMutable(std::string_view key);
    std::vector<Key> m_keys;
};

// Compares two names as the store does (ASCII letters without regard to case).
bool SameRegistryName(std::string_view a, std::string_view b);

} // namespace velmo::platform
