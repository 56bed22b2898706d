// The security descriptor of the server's own objects and files on Windows,
// for the .cpp files of platform/win32; include after windows_sdk.h.
#pragma once

namespace crash::win32 {

// Full access for the running user and the system, nothing inherited, nobody
// else; labelled with this process's integrity level so that a process of a
// lower level cannot write to the object ("no write up"). Built once; null
// when the process's token cannot be read.
SECURITY_ATTRIBUTES* OwnerOnlyAttributes();

// The same, for files: a file carries no integrity label of its own (a
// medium-level one is implied), so only the access list is given.
SECURITY_ATTRIBUTES* OwnerOnlyFileAttributes();

// This process's integrity level (the RID of its token's label), or false.
bool IntegrityLevelOf(HANDLE process, ::DWORD* level);

}  // namespace crash::win32
