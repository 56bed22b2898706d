// Where the files of a crash go: the places the server was given when they
// are the user's own, else the user's own state folder. A program installed
// with the system never gets a file beside it, and a crash in a folder the
// user cannot write still leaves its dump and its report.
#pragma once

#include "platform/os.h"

namespace crash {

// The folder of a report's archive and text: `executableFolder` (ending in
// the separator) while it is the private folder of the user who runs the
// server (theirs, writable, writable by nobody else, no system folder);
// otherwise the user's state folder. When even that cannot be had, the
// executable's folder, whose failure the report then names.
WString ReportFolder(Os& os, const WString& executableFolder);

// The folder of dump files: `workingFolder` while the user may write it and it
// is no system folder; otherwise the user's state folder (without its final
// separator, as the working folder is given). When even that cannot be had,
// the working folder.
WString DumpFolder(Os& os, const WString& workingFolder);

}  // namespace crash
