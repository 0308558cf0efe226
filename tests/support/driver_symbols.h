// The routines and variables of the driver a machine runs, for the rigs and tests that reach past
// the requests into the driver itself (a routine called directly, a driver-wide table read):
// the image's own, found by name in its symbol table, when the machine loaded a driver image
// (TALLIX_DRIVER_IMAGE), else the ones linked into the test program. Either way the test
// exercises the binary under test, never a copy of it beside the one that runs.
//
//     tallix_test::DriverSymbols driver(terminal->FunctionDriver()->Image());
//     NTSTATUS status = DRIVER_ROUTINE(driver, CardUpdateState)(smartcard);
//     UCHAR* slots = DRIVER_VARIABLE(driver, DrvUnitSlots);   // the first element of an array
//     BOOLEAN single = DRIVER_VALUE(driver, DrvSingleName);
//
// The image's routines have the platform's calling convention whatever their declaration says
// (its compiler targets the platform), so each is called as NTAPI (ms_abi); a linked-in one as
// declared. A name the image does not carry fails the test and the call does nothing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "host.h"
#include "image_loader.h"
#include "wdm.h"

namespace tallix_test {

namespace detail {

// The pointer type through which an image's routine of the type `Pointer` is called.
template <typename Pointer>
struct ImageCall;
template <typename Result, typename... Arguments>
struct ImageCall<Result (*)(Arguments...)> {
    using Type = Result(NTAPI*)(Arguments...);
};
template <typename Result, typename... Arguments>
struct ImageCall<Result(NTAPI*)(Arguments...)> {
    using Type = Result(NTAPI*)(Arguments...);
};

}  // namespace detail

// One routine of the driver under test, callable with the routine's own arguments.
template <typename Pointer>
class DriverRoutine {
public:
    using ImagePointer = typename detail::ImageCall<Pointer>::Type;

    DriverRoutine(Pointer linkedIn, ImagePointer inImage, const char* name, bool fromImage)
        : linkedIn_(linkedIn), inImage_(inImage), name_(name), fromImage_(fromImage)
    {
    }

    // The routine's address as the driver stores it (in a slot, as a cancel routine); null when
    // the image has no routine of that name.
    const void* Address() const
    {
        return fromImage_ ? reinterpret_cast<const void*>(inImage_) : reinterpret_cast<const void*>(linkedIn_);
    }

    template <typename... Arguments>
    auto operator()(Arguments&&... arguments) const
    {
        using Result = decltype(linkedIn_(std::forward<Arguments>(arguments)...));
        if (!fromImage_) return linkedIn_(std::forward<Arguments>(arguments)...);
        if (inImage_ == nullptr) {
            ADD_FAILURE() << "the driver image has no routine " << name_;
            if constexpr (std::is_void_v<Result>) {
                return;
            } else {
                return Result{};
            }
        }
        return inImage_(std::forward<Arguments>(arguments)...);
    }

private:
    Pointer linkedIn_;
    ImagePointer inImage_;
    const char* name_;
    bool fromImage_;
};

class DriverSymbols {
public:
    // `image`: the image the machine loaded the driver from; null for the linked-in driver.
    explicit DriverSymbols(const tallix_host::LoadedImage* image = nullptr) : image_(image) {}

    bool FromImage() const { return image_ != nullptr; }
    const tallix_host::LoadedImage* Image() const { return image_; }

    template <typename Pointer>
    DriverRoutine<Pointer> Routine(Pointer linkedIn, const char* name) const
    {
        using ImagePointer = typename DriverRoutine<Pointer>::ImagePointer;
        ImagePointer inImage = image_ != nullptr ? reinterpret_cast<ImagePointer>(image_->SymbolAddress(name)) : nullptr;
        return DriverRoutine<Pointer>(linkedIn, inImage, name, image_ != nullptr);
    }

    // The driver's variable (the first element of an array); null, with a failure, when the
    // image has none of that name.
    template <typename T>
    T* Variable(T* linkedIn, const char* name) const
    {
        if (image_ == nullptr) return linkedIn;
        T* inImage = reinterpret_cast<T*>(image_->SymbolAddress(name));
        if (inImage == nullptr) ADD_FAILURE() << "the driver image has no variable " << name;
        return inImage;
    }

    // The value of a scalar variable of the driver; with a failure, the value-initialised one
    // when the image has none of that name.
    template <typename T>
    T Value(const T* linkedIn, const char* name) const
    {
        const T* variable = Variable(linkedIn, name);
        return variable != nullptr ? *variable : T{};
    }

private:
    const tallix_host::LoadedImage* image_;
};

// The Tallix driver loaded on a machine of its own, for a test of one of its routines that needs
// no reader: the image when TALLIX_DRIVER_IMAGE names one, else the linked-in driver.
class LoadedDriver {
public:
    LoadedDriver()
    {
        NTSTATUS status = STATUS_PENDING;
        tallix_host::Driver* driver = machine_.LoadDriver({}, &status);
        if (driver == nullptr) {
            ADD_FAILURE() << "the driver did not load: " << NtStatusName(status);
            return;
        }
        symbols_ = DriverSymbols(driver->Image());
    }
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    const DriverSymbols& Symbols() const { return symbols_; }
    tallix_host::Machine& Machine() { return machine_; }

private:
    tallix_host::Machine machine_;
    DriverSymbols symbols_;
};

}  // namespace tallix_test

// The routine or variable `name` of the driver `symbols` stands for (a DriverSymbols).
#define DRIVER_ROUTINE(symbols, name) (symbols).Routine(&name, #name)
#define DRIVER_VARIABLE(symbols, name) (symbols).Variable(&name[0], #name)
#define DRIVER_VALUE(symbols, name) (symbols).Value(&name, #name)
