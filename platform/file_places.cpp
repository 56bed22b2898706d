/*
 * Chooses where crash files go by asking the Os for a folder's standing and passing the answer to
 * one of two tests. The shared template holds the fallback, so both public functions differ just
 * in test and final separator.
 */
#include "platform/file_places.h"

namespace crash {
namespace {

bool IsPrivateFolder(const FolderStanding& standing) {
  return standing.writable && standing.ownedByUser && !standing.othersMayWrite && !standing.systemFolder;
}

bool IsUsableFolder(const FolderStanding& standing) { return standing.writable && !standing.systemFolder; }

// The folder itself when the test accepts it, else the user's state folder.
template <typename Accept>
WString FolderOrState(Os& os, const WString& folder, Accept accept, bool finalSeparator) {
  FolderStanding standing{};
  if (!folder.empty() && os.GetFolderStanding(folder.c_str(), &standing) && accept(standing)) return folder;
  WString state;
  if (!os.GetUserStateFolder(&state) || state.empty()) return folder;
  // The size check keeps a state folder that is nothing but a separator from becoming an empty
  // path.
  if (!finalSeparator && state.size() > 1 && state.back() == kPathSeparator) state.pop_back();
  return state;
}

}  // namespace

WString ReportFolder(Os& os, const WString& executableFolder) {
  return FolderOrState(os, executableFolder, IsPrivateFolder, true);
}

WString DumpFolder(Os& os, const WString& workingFolder) {
  return FolderOrState(os, workingFolder, IsUsableFolder, false);
}

}  // namespace crash
