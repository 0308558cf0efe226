// Counted strings. Lengths are in bytes and a buffer need not be terminated; where a routine
// has room it adds a terminating NUL beyond Length, as the platform's routines do. Strings the
// platform allocates come from paged pool with the string tag and go back with RtlFree*String.
#include <algorithm>

#include "services.h"

namespace ntos::detail {

// Counted strings count bytes in a USHORT; the longest even length that fits.
constexpr size_t kMaxCountedBytes = 0xFFFE;

// Folds towards upper case one UTF-16 unit at a time, so the result needs no table and a string
// keeps its length. Characters outside ASCII and Latin-1 come back unchanged, which means two
// Greek or Cyrillic spellings that differ in case stay different.
char16_t FoldCase(char16_t c)
{
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
    // Latin-1 lower-case letters, except the division sign and y with diaeresis.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

std::u16string Folded(std::u16string_view text)
{
    std::u16string folded(text);
    for (char16_t& c : folded) c = FoldCase(c);
    return folded;
}

// Length decides where the text ends, not a NUL, so embedded NULs are kept. The division drops an
// odd trailing byte.
std::u16string ToU16(PCUNICODE_STRING string)
{
    if (string == nullptr || string->Buffer == nullptr) return {};
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// Works per UTF-16 unit, so the result has as many characters as the input has units; a surrogate
// pair turns into two question marks.
std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// Writes to `string` only once the block is filled, so a false return leaves the caller's
// descriptor as it was. On success the caller owns the buffer and gives it back with
// RtlFreeUnicodeString.
bool AllocateUnicodeString(std::u16string_view text, PUNICODE_STRING string)
{
    size_t bytes = text.size() * sizeof(WCHAR);
    // Counts the terminator too, since MaximumLength has to hold it: the longest text accepted is
    // 32766 characters, 65532 bytes plus 2.
    if (bytes + sizeof(WCHAR) > kMaxCountedBytes) return false;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringPoolTag));
    if (buffer == nullptr) return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    string->Buffer = buffer;
    string->Length = static_cast<USHORT>(bytes);
    string->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return true;
}

}  // namespace ntos::detail

using namespace ntos::detail;

namespace {

// An ANSI byte as a character: the low half of the code page is ASCII; the high half is taken as
// Latin-1, which the platform's Western code page matches for letters.
WCHAR WidenByte(CHAR c) { return static_cast<WCHAR>(static_cast<UCHAR>(c)); }

// The platform's default character stands for every character outside ASCII.
CHAR NarrowChar(WCHAR c) { return c < 0x80 ? static_cast<CHAR>(c) : '?'; }

}  // namespace

// Copies no text: the descriptor points at the caller's characters, which must outlive it and must
// not be passed to RtlFreeUnicodeString unless they are a pool block.
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    destination->Buffer = const_cast<PWSTR>(source);
    if (source == nullptr) {
        destination->Length = 0;
        destination->MaximumLength = 0;
        return;
    }
    size_t characters = std::char_traits<char16_t>::length(source);
    // Longer text is cut in the descriptor without an error. For 40000 characters the 80000 bytes
    // are clipped to 65532, and MaximumLength becomes 65534, still within a USHORT.
    size_t bytes = std::min(characters * sizeof(WCHAR), kMaxCountedBytes - sizeof(WCHAR));
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING destination, PCSZ source)
{
    destination->Buffer = const_cast<PCHAR>(source);
    if (source == nullptr) {
        destination->Length = 0;
        destination->MaximumLength = 0;
        return;
    }
    // One below the USHORT limit, so that adding the terminator gives at most 0xFFFF and cannot
    // wrap to zero.
    size_t bytes = std::min(std::strlen(source), size_t{0xFFFE});
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + 1);
}

VOID RtlInitString(PSTRING destination, PCSZ source) { RtlInitAnsiString(destination, source); }

// Each UTF-16 unit becomes exactly one byte, so the size needed is known before converting. With
// allocation the destination's earlier buffer pointer is overwritten without being freed; without
// it, the caller's Buffer and MaximumLength must already be set.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocateDestinationString)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "RtlUnicodeStringToAnsiString");
    size_t characters = source->Length / sizeof(WCHAR);
    if (characters + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER;
    if (allocateDestinationString) {
        auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, characters + 1, kStringPoolTag));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        destination->Buffer = buffer;
        destination->MaximumLength = static_cast<USHORT>(characters + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t copied = characters;
    // Equality counts as overflow because a place is kept for the NUL. Five characters into a
    // MaximumLength of 4 give three characters, a NUL and Length 3.
    if (!allocateDestinationString && characters >= destination->MaximumLength) {
        // What fits is converted and terminated; the caller learns that the rest was lost.
        status = STATUS_BUFFER_OVERFLOW;
        // A zero MaximumLength is handled apart, as subtracting one would wrap; nothing is then
        // written to the buffer.
        copied = destination->MaximumLength == 0 ? 0 : destination->MaximumLength - 1u;
    }
    for (size_t i = 0; i < copied; ++i) destination->Buffer[i] = NarrowChar(source->Buffer[i]);
    if (copied < destination->MaximumLength) destination->Buffer[copied] = '\0';
    destination->Length = static_cast<USHORT>(copied);
    return status;
}

// Unlike the opposite conversion, this one writes no partial result: on overflow the destination
// stays untouched. An exact fit succeeds without a terminator, so three bytes into a MaximumLength
// of 6 fill the buffer completely.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocateDestinationString)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "RtlAnsiStringToUnicodeString");
    size_t bytes = size_t{source->Length} * sizeof(WCHAR);
    // Widening doubles the size, so a source whose own Length is valid can still be too long for a
    // USHORT count.
    if (bytes + sizeof(WCHAR) > kMaxCountedBytes) return STATUS_INVALID_PARAMETER;
    if (allocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringPoolTag));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        destination->Buffer = buffer;
        destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < source->Length; ++i) destination->Buffer[i] = WidenByte(source->Buffer[i]);
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[source->Length] = u'\0';
    destination->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// The buffer must be a pool block. Clearing the fields makes a second call on the same descriptor
// find a null buffer and free nothing, but other copies of the descriptor keep the old pointer.
VOID RtlFreeUnicodeString(PUNICODE_STRING unicodeString)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "RtlFreeUnicodeString");
    if (unicodeString->Buffer != nullptr) ExFreePool(unicodeString->Buffer);
    unicodeString->Buffer = nullptr;
    unicodeString->Length = 0;
    unicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING ansiString)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "RtlFreeAnsiString");
    if (ansiString->Buffer != nullptr) ExFreePool(ansiString->Buffer);
    ansiString->Buffer = nullptr;
    ansiString->Length = 0;
    ansiString->MaximumLength = 0;
}

// Truncates silently, so a caller who cares must compare the lengths. A null source empties the
// destination but leaves its buffer contents alone.
VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    // Rounds down to whole characters: a Length of 10 into a MaximumLength of 7 copies 6 bytes,
    // and no NUL follows because 8 exceeds 7.
    size_t bytes = std::min<size_t>(source->Length, destination->MaximumLength) & ~size_t{1};
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(WCHAR)] = u'\0';
}

namespace {

// Appends everything or nothing: when the text does not fit, the destination is unchanged. The
// terminator is optional, so Length 4 plus 6 bytes succeeds in a MaximumLength of 10.
NTSTATUS AppendCharacters(PUNICODE_STRING destination, const WCHAR* source, size_t bytes)
{
    size_t length = destination->Length;
    if (length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // Skipping empty text keeps a null Buffer out of memmove, and memmove itself allows a string
    // to be appended to itself.
    if (bytes != 0) std::memmove(destination->Buffer + length / sizeof(WCHAR), source, bytes);
    length += bytes;
    destination->Length = static_cast<USHORT>(length);
    if (length + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[length / sizeof(WCHAR)] = u'\0';
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source)
{
    if (source == nullptr) return STATUS_SUCCESS;
    return AppendCharacters(destination, source, std::char_traits<char16_t>::length(source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (source == nullptr || source->Buffer == nullptr) return STATUS_SUCCESS;
    return AppendCharacters(destination, source->Buffer, source->Length & ~1u);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string)
{
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case, 32 digits for a 32-bit value.
    WCHAR digits[33];
    size_t count = 0;
    // Digits come out lowest first and are reversed when stored: 26 in base 16 yields 'A', then
    // '1', and is written as "1A". Testing at the end makes zero produce one digit.
    do {
        ULONG digit = value % base;
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        value /= base;
    } while (value != 0);
    size_t bytes = count * sizeof(WCHAR);
    if (bytes > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < count; ++i) string->Buffer[i] = digits[count - 1 - i];
    string->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[count] = u'\0';
    return STATUS_SUCCESS;
}

// Orders by code unit value, not by language. When one string is a prefix of the other the shorter
// sorts first: "ab" against "abcd" gives -2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive)
{
    size_t length1 = string1->Length / sizeof(WCHAR);
    size_t length2 = string2->Length / sizeof(WCHAR);
    size_t common = std::min(length1, length2);
    for (size_t i = 0; i < common; ++i) {
        WCHAR c1 = string1->Buffer[i];
        WCHAR c2 = string2->Buffer[i];
        if (caseInSensitive) {
            // Folding to upper case affects order as well as equality: '_' (0x5F) sorts before 'a'
            // (0x61) but after its folded form 'A' (0x41).
            c1 = FoldCase(c1);
            c2 = FoldCase(c2);
        }
        if (c1 != c2) return static_cast<LONG>(c1) - static_cast<LONG>(c2);
    }
    return static_cast<LONG>(length1) - static_cast<LONG>(length2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive)
{
    // Folding keeps lengths, so strings of different length cannot match even when case is
    // ignored.
    if (string1->Length != string2->Length) return FALSE;
    return RtlCompareUnicodeString(string1, string2, caseInSensitive) == 0;
}
