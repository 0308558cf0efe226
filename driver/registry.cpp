// The driver's configuration from the registry: the single-name switch in the software key, read
// once at driver entry, and the vendor strings in each device's driver key, read when the device
// is added.
#include "driver/driver.h"

namespace {

// The single-name query's destination: room for a short value, which is never looked at.
constexpr USHORT kSingleNameBufferBytes = 32;

// Both vendor strings must fit the library's attribute buffers, and be more than nothing.
constexpr USHORT kVendorStringMinimum = 1;
constexpr USHORT kVendorStringMaximum = MAXIMUM_ATTR_STRING_LENGTH;

// The registry's empty default for a vendor string that the driver key lacks.
WCHAR DrvEmptyDefault[] = DRV_WIDE("");

BOOLEAN DrvVendorStringFits(const ANSI_STRING& text)
{
    return text.Buffer != nullptr && text.Length >= kVendorStringMinimum && text.Length <= kVendorStringMaximum;
}

}  // namespace

BOOLEAN DrvQuerySingleName()
{
    PAGED_CODE();
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kSingleNameBufferBytes, SCS4_POOL_TAG));
    // Without the buffer the query is not made: single-name mode stays off, the default of a
    // machine that never set the value.
    if (buffer == nullptr) return FALSE;

    UNICODE_STRING value;
    value.Length = 0;
    value.MaximumLength = kSingleNameBufferBytes;
    value.Buffer = buffer;

    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(DRV_SINGLE_NAME_VALUE);
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_EXPAND_SZ;
    table[0].DefaultData = nullptr;
    table[0].DefaultLength = 0;

    const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, DRV_SOFTWARE_KEY, table, nullptr, nullptr);
    ExFreePoolWithTag(buffer, SCS4_POOL_TAG);
    return status == STATUS_SUCCESS;
}

BOOLEAN DrvTakeVendorStrings(PDEVICE_EXTENSION deviceExtension)
{
    PAGED_CODE();
    VENDOR_ATTR& vendor = deviceExtension->SmartcardExtension.VendorAttr;

    // The query allocates both wide strings; the conversions allocate both 8-bit ones.
    UNICODE_STRING vendorName = {0, 0, nullptr};
    UNICODE_STRING ifdType = {0, 0, nullptr};
    ANSI_STRING vendorNameText = {0, 0, nullptr};
    ANSI_STRING ifdTypeText = {0, 0, nullptr};
    BOOLEAN taken = FALSE;

    HANDLE driverKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(deviceExtension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ,
                                              &driverKey);
    if (NT_SUCCESS(status)) {
        RTL_QUERY_REGISTRY_TABLE table[3];
        RtlZeroMemory(table, sizeof(table));
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(DRV_VENDOR_NAME_VALUE);
        table[0].EntryContext = &vendorName;
        table[0].DefaultType = REG_SZ;
        table[0].DefaultData = DrvEmptyDefault;
        table[0].DefaultLength = 0;
        table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[1].Name = const_cast<PWSTR>(DRV_IFD_TYPE_VALUE);
        table[1].EntryContext = &ifdType;
        table[1].DefaultType = REG_SZ;
        table[1].DefaultData = DrvEmptyDefault;
        table[1].DefaultLength = 0;
        status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(driverKey), table, nullptr, nullptr);
        // The key handle is the driver's to close, whatever the query found.
        ZwClose(driverKey);

        if (NT_SUCCESS(status)) status = RtlUnicodeStringToAnsiString(&vendorNameText, &vendorName, TRUE);
        if (NT_SUCCESS(status)) status = RtlUnicodeStringToAnsiString(&ifdTypeText, &ifdType, TRUE);
        // Either both strings replace the defaults or neither does.
        if (NT_SUCCESS(status) && DrvVendorStringFits(vendorNameText) && DrvVendorStringFits(ifdTypeText)) {
            RtlCopyMemory(vendor.VendorName.Buffer, vendorNameText.Buffer, vendorNameText.Length);
            vendor.VendorName.Length = vendorNameText.Length;
            RtlCopyMemory(vendor.IfdType.Buffer, ifdTypeText.Buffer, ifdTypeText.Length);
            vendor.IfdType.Length = ifdTypeText.Length;
            taken = TRUE;
        }
    }

    RtlFreeUnicodeString(&vendorName);
    RtlFreeUnicodeString(&ifdType);
    RtlFreeAnsiString(&vendorNameText);
    RtlFreeAnsiString(&ifdTypeText);
    return taken;
}
