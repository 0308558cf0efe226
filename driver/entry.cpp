// Driver entry: the driver-wide state, the single-name switch and the dispatch table, and the
// one way the driver completes a request it ends itself.
#include "driver/driver.h"

UCHAR DrvUnitSlots[DRV_MAXIMUM_UNITS];
UCHAR DrvSingleName;
// 55800, not 57600: the rate the terminal runs at its fifth setting.
ULONG DrvDataRates[DRV_DATA_RATE_COUNT] = {9600, 19200, 38400, 55800, 115200};

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    PAGED_CODE();

    // A freshly loaded image has every slot free; say so for a driver loaded again in one process.
    RtlZeroMemory(DrvUnitSlots, sizeof(DrvUnitSlots));
    DrvSingleName = DrvQuerySingleName() ? 1 : 0;

    driverObject->MajorFunction[IRP_MJ_CREATE] = DrvCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DrvCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DrvCleanup;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DrvDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = DrvPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DrvPower;
    driverObject->DriverExtension->AddDevice = DrvAddDevice;
    driverObject->DriverUnload = DrvUnload;
    return STATUS_SUCCESS;
}

VOID NTAPI DrvUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    PAGED_CODE();
    // Everything a reader owns went with its removal.
}

NTSTATUS DrvCompleteRequest(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
