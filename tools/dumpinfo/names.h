// The names a reader of a minidump knows its numbers by: processor
// architectures, platforms, stream types, signals and exception codes.
// Unknown numbers give an empty name; the caller prints the number alone.
#pragma once

#include <cstdint>
#include <string>

namespace crash::dumpinfo {

constexpr uint32_t kPlatformLinux = 0x8201;

std::string ArchitectureName(uint16_t architecture);  // "x86-64", "x86", ...
std::string PlatformName(uint32_t platformId);         // "Linux", "Windows NT", ...
std::string StreamName(uint32_t type);                 // "ThreadList", "Exception", ...
std::string ProductTypeName(uint8_t type);             // Windows: "workstation", "server", ...

// What ended the process: on Linux the exception code is the signal number and
// its flags the signal's si_code; elsewhere it is an exception code.
// `platformId` 0 (no system information) decides by the size of the code.
std::string ExceptionName(uint32_t code, uint32_t platformId);    // "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION"
std::string SignalCodeName(uint32_t signal, uint32_t siCode);     // "SEGV_MAPERR", "SI_USER", ...
bool IsSignal(uint32_t code, uint32_t platformId);

// "11 (SIGSEGV)", or the number alone when it has no name.
std::string Named(const std::string& number, const std::string& name);

}  // namespace crash::dumpinfo
