// The registry: an in-memory hive of keys (case-insensitive paths) holding typed values, the
// device keys that IoOpenDeviceRegistryKey opens, and RtlQueryRegistryValues with the table
// semantics drivers rely on: direct delivery into counted strings and ULONGs, query routines,
// required entries, defaults, subkeys and optional keys.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "scheduler.h"
#include "services.h"

namespace {

struct RegistryValue {
    std::u16string name;  // as it was set
    ULONG type = REG_NONE;
    std::vector<unsigned char> data;
};

struct RegistryKey {
    std::u16string path;  // as it was created
    std::map<std::u16string, RegistryValue> values;  // by folded name
};

// What a registry handle refers to: the key's path, so a key deleted while open reads as empty.
struct OpenKey {
    std::u16string path;
};

struct Hive {
    std::mutex lock;
    std::map<std::u16string, RegistryKey> keys;  // by folded path
    std::map<std::pair<PDEVICE_OBJECT, ULONG>, std::u16string> deviceKeys;
    std::set<OpenKey*> openKeys;
};

Hive& TheHive()
{
    static Hive hive;
    return hive;
}

std::u16string TrimPath(std::u16string_view path)
{
    while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    return std::u16string(path);
}

RegistryKey& CreateKeyLocked(Hive& hive, std::u16string_view keyPath)
{
    std::u16string path = TrimPath(keyPath);
    // Every ancestor exists as a key of its own, so a subkey query can find it.
    for (size_t separator = path.find(u'\\', 1); separator != std::u16string::npos;
         separator = path.find(u'\\', separator + 1)) {
        std::u16string ancestor = path.substr(0, separator);
        hive.keys.try_emplace(ntos::detail::Folded(ancestor), RegistryKey{ancestor, {}});
    }
    return hive.keys.try_emplace(ntos::detail::Folded(path), RegistryKey{path, {}}).first->second;
}

void CloseOpenKey(void* object)
{
    auto* key = static_cast<OpenKey*>(object);
    Hive& hive = TheHive();
    {
        std::lock_guard guard(hive.lock);
        hive.openKeys.erase(key);
    }
    delete key;
}

std::vector<unsigned char> StringBytes(std::u16string_view text)
{
    std::vector<unsigned char> bytes((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A copy of one key taken under the hive's lock, so query routines run without it.
std::optional<RegistryKey> SnapshotKey(std::u16string_view path)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    auto found = hive.keys.find(ntos::detail::Folded(TrimPath(path)));
    if (found == hive.keys.end()) return std::nullopt;
    return found->second;
}

// The bytes of a string value up to (not including) its terminating NUL; a multi-string keeps
// its inner NULs and loses only the last one.
size_t StringPayloadBytes(ULONG type, const std::vector<unsigned char>& data)
{
    size_t characters = data.size() / sizeof(char16_t);
    auto at = [&](size_t i) {
        char16_t c;
        std::memcpy(&c, data.data() + i * sizeof(char16_t), sizeof c);
        return c;
    };
    if (type == REG_MULTI_SZ) {
        return (characters != 0 && at(characters - 1) == u'\0' ? characters - 1 : characters) * sizeof(char16_t);
    }
    size_t length = 0;
    while (length < characters && at(length) != u'\0') ++length;
    return length * sizeof(char16_t);
}

NTSTATUS DeliverDirect(ULONG type, const std::vector<unsigned char>& data, PVOID destination)
{
    if (IsStringType(type)) {
        auto* string = static_cast<PUNICODE_STRING>(destination);
        size_t payload = StringPayloadBytes(type, data);
        size_t needed = payload + sizeof(WCHAR);
        if (needed > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
        if (string->Buffer == nullptr) {
            auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, ntos::detail::kStringPoolTag));
            if (buffer == nullptr) return STATUS_NO_MEMORY;
            string->Buffer = buffer;
            string->MaximumLength = static_cast<USHORT>(needed);
        } else if (needed > string->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (payload != 0) std::memcpy(string->Buffer, data.data(), payload);
        string->Buffer[payload / sizeof(WCHAR)] = u'\0';
        string->Length = static_cast<USHORT>(payload);
        return STATUS_SUCCESS;
    }
    if (data.size() <= sizeof(ULONG)) {
        if (!data.empty()) std::memcpy(destination, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    // Larger values go into a buffer whose first LONG holds its size, negated.
    LONG size;
    std::memcpy(&size, destination, sizeof size);
    if (size >= 0 || static_cast<size_t>(-static_cast<int64_t>(size)) < data.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(destination, data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS DeliverToRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string name, ULONG type,
                          std::vector<unsigned char> data, PVOID context)
{
    if (IsStringType(type)) {
        // Routines get terminated strings; the length counts the terminating NUL.
        data.resize(StringPayloadBytes(type, data));
        data.push_back(0);
        data.push_back(0);
    }
    return entry.QueryRoutine(name.data(), type, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()),
                              context, entry.EntryContext);
}

NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                 const std::vector<unsigned char>& data, PVOID context)
{
    // Nothing in this hive names environment variables, so expansion leaves the text as it is.
    if (type == REG_EXPAND_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) type = REG_SZ;
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        // A direct destination is a counted string for string values and raw bytes otherwise. A
        // caller that names a default type says which one it passed; a value of the other kind
        // (a misconfigured installation) would be written over the wrong structure, so it is refused.
        if (entry.DefaultType != REG_NONE && IsStringType(entry.DefaultType) != IsStringType(type)) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        return DeliverDirect(type, data, entry.EntryContext);
    }
    if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        // Each string of a multi-string reaches the routine on its own, as a REG_SZ.
        size_t payload = StringPayloadBytes(type, data);
        const auto* text = reinterpret_cast<const char16_t*>(data.data());
        std::u16string_view all(text, payload / sizeof(char16_t));
        size_t start = 0;
        while (start < all.size()) {
            size_t end = std::min(all.find(u'\0', start), all.size());
            if (end == start) break;
            NTSTATUS status = DeliverToRoutine(entry, name, REG_SZ, StringBytes(all.substr(start, end - start)), context);
            if (!NT_SUCCESS(status)) return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    return DeliverToRoutine(entry, name, type, data, context);
}

std::vector<unsigned char> DefaultBytes(const RTL_QUERY_REGISTRY_TABLE& entry)
{
    const auto* bytes = static_cast<const unsigned char*>(entry.DefaultData);
    size_t length = entry.DefaultLength;
    if (length == 0 && IsStringType(entry.DefaultType)) {
        // Strings given without a length end at their NUL (a multi-string at its empty string).
        const auto* text = static_cast<const char16_t*>(entry.DefaultData);
        size_t characters = 0;
        if (entry.DefaultType == REG_MULTI_SZ) {
            while (!(text[characters] == u'\0' && (characters == 0 || text[characters - 1] == u'\0'))) ++characters;
        } else {
            while (text[characters] != u'\0') ++characters;
        }
        length = (characters + 1) * sizeof(char16_t);
    }
    return std::vector<unsigned char>(bytes, bytes + length);
}

std::u16string RelativeRoot(ULONG relativeTo)
{
    switch (relativeTo) {
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.Default\\";
    default: return {};
    }
}

}  // namespace

namespace ntos::detail {

void ResetRegistry()
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    hive.keys.clear();
    hive.deviceKeys.clear();
    // Handles of the last machine are gone with its handle table.
    for (OpenKey* key : hive.openKeys) delete key;
    hive.openKeys.clear();
}

// A device's keys go with its object: a later device at the same address must not find them.
void ForgetDeviceRegistryKeys(PDEVICE_OBJECT deviceObject)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    std::erase_if(hive.deviceKeys, [&](const auto& entry) { return entry.first.first == deviceObject; });
}

void CheckRegistryAtShutdown()
{
    Hive& hive = TheHive();
    std::string open;
    {
        std::lock_guard guard(hive.lock);
        for (OpenKey* key : hive.openKeys) open += (open.empty() ? "" : ", ") + Narrow(key->path);
    }
    if (!open.empty()) VerifierStop("registry key handles never closed at machine shutdown: %s", open.c_str());
}

}  // namespace ntos::detail

namespace ntos {

void RegistrySetValue(std::u16string_view keyPath, std::u16string_view valueName, ULONG type, const void* data,
                      ULONG length)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    RegistryKey& key = CreateKeyLocked(hive, keyPath);
    const auto* bytes = static_cast<const unsigned char*>(data);
    key.values[detail::Folded(valueName)] =
        RegistryValue{std::u16string(valueName), type, std::vector<unsigned char>(bytes, bytes + length)};
}

void RegistrySetString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string_view value, ULONG type)
{
    std::vector<unsigned char> bytes = StringBytes(value);
    RegistrySetValue(keyPath, valueName, type, bytes.data(), static_cast<ULONG>(bytes.size()));
}

void RegistrySetDword(std::u16string_view keyPath, std::u16string_view valueName, ULONG value)
{
    RegistrySetValue(keyPath, valueName, REG_DWORD, &value, sizeof value);
}

void RegistryCreateKey(std::u16string_view keyPath)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    CreateKeyLocked(hive, keyPath);
}

void RegistryDeleteValue(std::u16string_view keyPath, std::u16string_view valueName)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    auto found = hive.keys.find(detail::Folded(TrimPath(keyPath)));
    if (found != hive.keys.end()) found->second.values.erase(detail::Folded(valueName));
}

void RegistryDeleteKey(std::u16string_view keyPath)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    std::u16string folded = detail::Folded(TrimPath(keyPath));
    std::u16string prefix = folded + u"\\";
    std::erase_if(hive.keys, [&](const auto& key) {
        return key.first == folded || key.first.compare(0, prefix.size(), prefix) == 0;
    });
}

void SetDeviceRegistryKey(PDEVICE_OBJECT physicalDeviceObject, ULONG keyType, std::u16string_view keyPath)
{
    Hive& hive = TheHive();
    std::lock_guard guard(hive.lock);
    hive.deviceKeys[{physicalDeviceObject, keyType}] = TrimPath(keyPath);
}

}  // namespace ntos

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 PHANDLE devInstRegKey)
{
    UNREFERENCED_PARAMETER(desiredAccess);
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    *devInstRegKey = nullptr;
    Hive& hive = TheHive();
    auto* key = new OpenKey;
    {
        std::lock_guard guard(hive.lock);
        // Only a device the bus reported has device keys; a driver stacked on it has none.
        auto found = hive.deviceKeys.find({deviceObject, devInstKeyType});
        if (found == hive.deviceKeys.end()) {
            delete key;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        key->path = found->second;
        CreateKeyLocked(hive, key->path);  // opening a device's key creates it, as the platform does
        hive.openKeys.insert(key);
    }
    *devInstRegKey = ntos::detail::CreateHandle(key, ntos::detail::HandleKind::RegistryKey, CloseOpenKey);
    return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID environment)
{
    UNREFERENCED_PARAMETER(environment);
    ntos::VerifyIrql(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    const bool optional = (relativeTo & RTL_REGISTRY_OPTIONAL) != 0;
    const ULONG base = relativeTo & ~(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE);
    std::u16string topPath;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        auto* key = static_cast<OpenKey*>(
            ntos::detail::LookupHandle(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), ntos::detail::HandleKind::RegistryKey));
        if (key == nullptr) return STATUS_INVALID_HANDLE;
        topPath = key->path;
    } else {
        if (path == nullptr) return STATUS_INVALID_PARAMETER;
        std::u16string text(path);
        if (base == RTL_REGISTRY_ABSOLUTE || (!text.empty() && text.front() == u'\\')) {
            topPath = text;
        } else {
            std::u16string root = RelativeRoot(base);
            if (root.empty()) return STATUS_INVALID_PARAMETER;
            topPath = root + text;
        }
    }
    std::optional<RegistryKey> top = SnapshotKey(topPath);
    if (!top) return optional ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    RegistryKey current = *top;

    for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable;
         entry->QueryRoutine != nullptr || (entry->Flags & RTL_QUERY_REGISTRY_DIRECT); ++entry) {
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = *top;
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
            std::optional<RegistryKey> subkey = SnapshotKey(top->path + u"\\" + entry->Name);
            if (!subkey) return STATUS_OBJECT_NAME_NOT_FOUND;
            current = *subkey;
            continue;
        }
        if (entry->Name == nullptr) {
            if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
            // A routine without a value name sees every value of the key.
            if (current.values.empty() && (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE)) {
                NTSTATUS status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry->EntryContext);
                if (!NT_SUCCESS(status)) return status;
            }
            for (const auto& [folded, value] : current.values) {
                NTSTATUS status = Deliver(*entry, value.name, value.type, value.data, context);
                if (!NT_SUCCESS(status)) return status;
            }
            continue;
        }
        std::u16string name(entry->Name);
        auto found = current.values.find(ntos::detail::Folded(name));
        NTSTATUS status;
        if (found != current.values.end()) {
            status = Deliver(*entry, found->second.name, found->second.type, found->second.data, context);
            if (NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_DELETE)) {
                ntos::RegistryDeleteValue(current.path, name);
            }
        } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (entry->DefaultType == REG_NONE || entry->DefaultData == nullptr) {
            continue;  // nothing to deliver: the destination keeps what it held
        } else {
            status = Deliver(*entry, name, entry->DefaultType, DefaultBytes(*entry), context);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
