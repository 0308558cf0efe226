/* An image that breaks every rule the image check knows: a console program (not native), entry
   not DriverEntry (which is there), an import from kernel32, a section both writable and executable, no
   relocations or resources, and privileged instructions. */
#include <windows.h>
__asm__(".section .wx,\"wx\"\n.byte 0xc3\n.text");
#include <stdint.h>
uintptr_t __attribute__((noinline)) ReadIrqlAndThread(void)
{
    uintptr_t irql, thread;
#ifdef __x86_64__
    __asm__ volatile("mov %%cr8, %0" : "=r"(irql));
    __asm__ volatile("mov %%gs:0x188, %0" : "=r"(thread));
#else
    __asm__ volatile("mov %%cr0, %0" : "=r"(irql));
    __asm__ volatile("mov %%fs:0x124, %0" : "=r"(thread));
#endif
    __asm__ volatile("cli; sti");
    return irql + thread;
}
/* Present, but not the entry point. */
long __stdcall DriverEntry(void* driverObject, void* registryPath) { return driverObject == registryPath; }

int main(void) { return (int)ReadIrqlAndThread() + (int)GetTickCount(); }
