// The collection service: receives uploads over HTTP, stores them durably,
// reads and groups them, and serves the pages and the JSON about them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/collector/archive.h"
#include "tools/collector/storage.h"
#include "tools/stackwalk/stackwalk.h"

namespace httplib {
class Server;
}

namespace crash::collector {

struct ServiceOptions {
  std::string dataFolder = "./crash-data";  // the reports' files (and the SQLite file)
  std::string uploadToken;                  // empty: anyone may upload
  int64_t keepDays = 0;                     // 0: reports' files are kept
  int64_t maxBytes = 0;                     // 0: no limit on the files' bytes
  uint64_t maxUploadBytes = uint64_t{2} << 30;
  UnpackLimits unpack;
  stackwalk::SymbolOptions symbols;  // where the crashed programs' symbols are found
};

class CollectorService {
 public:
  CollectorService(ServiceOptions options, std::unique_ptr<Storage> storage);
  ~CollectorService();

  // Makes the data folder's layout (FOLDER/reports), owner-only.
  bool Prepare(std::string* error);
  // Binds HOST:PORT (port 0: any free one); the port bound, or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop.
  bool Serve();
  void Stop();

  // Removes the files of reports the retention settings no longer keep.
  void ApplyRetention();

 private:
  void Routes();
  ServiceOptions options_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace crash::collector
