#include "report/zip_packager.h"

#include <algorithm>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/format_text.h"
#include "platform/file_places.h"
#include "report/crash_report_job.h"
#include "report/pending_queue.h"
#include "report/text_converter.h"

namespace crash {
namespace {

constexpr size_t kCopyBufferSize = 16384;
// A dump larger than this is not worth growing with the report text.
constexpr int64_t kSmallDumpLimit = 10240;
constexpr DWORD kModuleNameUnits = 260;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The executable's directory, ending in its separator. A name longer than the
// usual 260 units is read again into a larger buffer rather than cut, so that
// the archive does not land in some parent directory.
WString ExecutableDirectory(Os& os) {
  std::vector<WCHAR> buffer(kModuleNameUnits);
  DWORD length = 0;
  for (;;) {
    length = os.GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size() || buffer.size() >= 32768) break;
    buffer.resize(buffer.size() * 2);
  }
  if (length >= buffer.size()) length = 0;
  WString name(buffer.data(), length);
  const auto cut = name.find_last_of(kPathSeparator);
  return cut == WString::npos ? WString() : name.substr(0, cut + 1);
}

void WriteBytes(std::FILE* file, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), text.size(), 1, file);
}

void SaveReportText(CrashReportJob& job, const WString& reportFolder, const std::string& reportText) {
  Os& os = job.os();
  if (!job.dumpPath.empty()) {
    // Measured before the open, which creates a missing file (empty) and keeps
    // the file open for writing, which the system may let no reader share.
    const int64_t size = std::max<int64_t>(FileSizeOf(os, job.dumpPath), 0);
    FilePtr dump(os._wfopen(job.dumpPath.c_str(), u"a+"));
    if (!dump) return;
    if (size <= kSmallDumpLimit) WriteBytes(dump.get(), reportText);
    return;
  }
  const WString contextPath = reportFolder + job.timeText + u".dmp";
  if (FilePtr context{os._wfopen(contextPath.c_str(), u"a+")}) WriteBytes(context.get(), reportText);
  job.AddFile(contextPath);
}

// The archive is created through the layer's wide-path open, as every other
// file of the report is: anew, readable and writable, the owner's alone. The
// zip library hands back the UTF-16 path it was given and our opener as its
// opaque, which keeps the system's error of a failed open.
struct ArchiveOpener {
  Os& os;
  DWORD error = ERROR_SUCCESS;
};

voidpf ZCALLBACK OpenArchiveStream(voidpf opaque, const void* fileName, int mode) {
  if (!opaque || !fileName || !(mode & ZLIB_FILEFUNC_MODE_CREATE)) return nullptr;
  auto& opener = *static_cast<ArchiveOpener*>(opaque);
  std::FILE* file = opener.os._wfopen(static_cast<const WCHAR*>(fileName), u"w+b");
  if (!file) opener.error = opener.os.GetLastError();
  return file;
}

zipFile OpenArchive(ArchiveOpener& opener, const WString& zipPath) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &OpenArchiveStream;
  functions.opaque = &opener;
  return zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

// "Access is denied. (5)", or the number alone where the system has no text.
WString ReasonText(Os& os, DWORD error) {
  const WString text = os.ErrorMessageText(error);
  std::string number = "(" + std::to_string(error) + ")";
  WString reason = text.empty() ? WString() : text + u" ";
  for (char c : number) reason += static_cast<WCHAR>(c);
  return reason;
}

// What packing one listed file did to it and to the archive.
struct EntryOutcome {
  bool archiveFailed = false;  // the archive lost bytes: it must not be sent
  bool packedInFull = false;   // the entry holds every byte the file had
  int64_t bytes = 0;           // bytes copied into the entry
};

// A name that a reader of the archive takes for one file in its folder: no
// separator (a byte 0x5C inside a double-byte character counts, as readers
// that know no code page see one), and not "." or "..".
bool PlainEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string::npos;
}

// The name in ASCII: each character outside printable ASCII, each separator,
// ':' and '_' itself spelled "_uXXXX" (its UTF-16 unit), dots too in a name
// of dots only. Two different names never give the same spelling.
std::string SpelledInAscii(const WCHAR* name) {
  std::u16string_view text(name);
  const bool onlyDots = text.find_first_not_of(u'.') == std::u16string_view::npos;
  std::string spelled;
  for (const char16_t unit : text) {
    const bool plain = unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'/' && unit != u':' && unit != u'_' &&
                       !(onlyDots && unit == u'.');
    if (plain) {
      spelled += static_cast<char>(unit);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "_u%04X", static_cast<unsigned>(unit));
      spelled += escape;
    }
  }
  return spelled;
}

// The entry's name: the file's name in the ANSI code page, as the archive's
// readers expect it, with no character turned into a look-alike (a best fit
// can turn a full-width solidus into '\\' or a one-dot leader into '.'). A
// name the code page cannot hold whole, or that would not be a plain name
// there, is spelled in ASCII instead, so that it stays distinct from every
// other name.
std::string EntryName(Os& os, const WCHAR* name) {
  BOOL usedDefault = FALSE;
  const int size = os.WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, nullptr, 0, nullptr, &usedDefault);
  if (size > 0 && !usedDefault) {
    std::string ansi(static_cast<size_t>(size), '\0');
    if (os.WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, ansi.data(), size, nullptr, &usedDefault) ==
            size &&
        !usedDefault) {
      ansi.resize(static_cast<size_t>(size) - 1);  // the NUL
      // A name holding "_u" is spelled too: only spelled names hold it.
      if (PlainEntryName(ansi) && ansi.find("_u") == std::string::npos) return ansi;
    }
  }
  return SpelledInAscii(name);
}

EntryOutcome AddEntry(CrashReportJob& job, zipFile zip, const WString& path, char* copyBuffer,
                      TextConverter& converter) {
  Os& os = job.os();
  const WCHAR* widePath = path.c_str();
  const std::string entryName = EntryName(os, os.PathFindFileNameW(widePath));
  zip_fileinfo info{};
  int large = 0;
  EntryOutcome outcome;

  FilePtr probe(os._wfopen(widePath, u"rb"));
  if (!probe) {
    job.log.Write(FormatWideText(u"Warning: zip file failed, file not find ,path: %s\n", widePath));
    return outcome;
  }
  const int64_t size = FileSizeOf(os, path);
  const char* ansiPath = converter.ToAnsi(widePath);
  std::printf("File : %s is %lld bytes\n", ansiPath ? ansiPath : "", static_cast<long long>(size));
  std::fflush(stdout);
  if (static_cast<uint64_t>(size) >= 0xFFFFFFFFull) large = 1;
  probe.reset();

  if (zipOpenNewFileInZip3_64(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              large) != ZIP_OK) {
    job.log.Write(FormatWideText(u"Error: opening %s in zipfile\n", widePath));
    outcome.archiveFailed = true;
    return outcome;
  }
  FilePtr source(os._wfopen(widePath, u"rb"));
  if (!source) {
    // The entry stays open; the library completes it, empty, with the next one.
    job.log.Write(FormatWideText(u"Error:opening %s for reading\n", widePath));
    return outcome;
  }
  int result = ZIP_OK;
  bool readFailed = false;
  size_t got = 0;
  do {
    got = std::fread(copyBuffer, 1, kCopyBufferSize, source.get());
    if (got < kCopyBufferSize && !std::feof(source.get())) {
      job.log.Write(FormatWideText(u"Error:error in reading %s\n", widePath));
      result = ZIP_ERRNO;
      readFailed = true;
    }
    if (got > 0) {
      result = zipWriteInFileInZip(zip, copyBuffer, static_cast<unsigned>(got));
      if (result < 0) {
        job.log.Write(FormatWideText(u"Error:error in writing %s in the zipfile\n", widePath));
        outcome.archiveFailed = true;
      } else {
        outcome.bytes += static_cast<int64_t>(got);
      }
    }
  } while (result == ZIP_OK && got > 0);
  source.reset();
  if (result < 0) return outcome;
  if (zipCloseFileInZip(zip) != ZIP_OK) {
    job.log.Write(FormatWideText(u"Error:error in closing %s in the zipfile\n", widePath));
    outcome.archiveFailed = true;
    return outcome;
  }
  outcome.packedInFull = !readFailed;
  return outcome;
}

}  // namespace

bool ZipPackager::CompressFiles(CrashReportJob& job) {
  Os& os = job.os();
  // A program installed with the system, or one in a folder that is not its
  // user's alone, gets no file beside it: the user's state folder takes them.
  const WString reportFolder = ReportFolder(os, ExecutableDirectory(os));
  // Without a local time the archive still goes out, under a name without it.
  std::tm now{};
  job.timeText = os.GetLocalTimeNow(&now) ? FormatTimeText(now) : WString();
  job.zipPath = reportFolder + job.timeText + u".zip";

  const std::string reportText = job.dumpMessages + job.contextText;
  SaveReportText(job, reportFolder, reportText);

  std::unique_ptr<char[]> copyBuffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!copyBuffer) {
    std::printf("Error allocating memory\n");
    std::fflush(stdout);
    return false;
  }

  ArchiveOpener opener{os};
  zipFile zip = OpenArchive(opener, job.zipPath);
  if (!zip) {
    // Said once, with its cause: no entry of an archive that is not there is
    // reported as failing on its own. The listed files stay, or move to the
    // migration folder, as after any failed packing.
    job.log.Write(FormatWideText(u"Error: cannot create the archive %s: %s\n", job.zipPath.c_str(),
                                 ReasonText(os, opener.error).c_str()));
    job.log.Write(u"Info: compress file complete!\n");
    return false;
  }
  TextConverter converter(os);
  // A file counts as packed only once the whole archive is known to be sound.
  std::map<WString, int64_t> packed;
  bool archiveFailed = false;
  for (const WString& path : job.fileList) {
    const EntryOutcome entry = AddEntry(job, zip, path, copyBuffer.get(), converter);
    archiveFailed = archiveFailed || entry.archiveFailed;
    if (entry.packedInFull) packed[path] = entry.bytes;
  }
  if (zipClose(zip, nullptr) != ZIP_OK) {
    job.log.Write(FormatWideText(u"Error:error in closing %s\n", job.zipPath.c_str()));
    archiveFailed = true;
  }
  copyBuffer.reset();
  job.log.Write(u"Info: compress file complete!\n");
  if (archiveFailed) {
    // Entries lost bytes (a full disk, say): such an archive is never sent,
    // and what it was meant to carry stays.
    os.DeleteFileW(job.zipPath.c_str());
    return false;
  }
  job.packedFiles = std::move(packed);
  return true;
}

}  // namespace crash
