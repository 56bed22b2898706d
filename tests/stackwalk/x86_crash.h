// A crash in the x86 walk fixture (x86_walk_fixture.s) as a synthetic x86
// dump: the stack laid out as the fixture's code would leave it, the module
// loaded at `base` (it links at 0x400000). For the walker's and the
// collector's tests.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/run_command.h"
#include "tests/support/x86_dump.h"
#include "tools/stackwalk/pe_image.h"

namespace crash::testing {

class X86FixtureCrash {
 public:
  // False (with the reason) when the fixture cannot be read.
  bool Load(const std::string& exe, const std::string& nm, std::string* error) {
    const auto image = stackwalk::PeImage::Load(exe);
    if (!image || !image->isX86()) {
      *error = exe + " is no x86 module";
      return false;
    }
    stamp_ = image->timeDateStamp();
    size_ = image->sizeOfImage();
    std::istringstream lines(RunCommand(nm + " " + exe));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string address, kind, name;
      if (words >> address >> kind >> name) {
        symbols_[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16) - image->imageBase());
      }
    }
    for (const char* name : {"_crash_fault", "_after_crash", "_after_middle", "_after_outer", "_after_bottom",
                             "_mainCRTStartup", "_crash"}) {
      if (!symbols_.count(name)) {
        *error = std::string("no symbol ") + name;
        return false;
      }
    }
    return true;
  }

  uint32_t stamp() const { return stamp_; }
  uint32_t size() const { return size_; }
  uint32_t Offset(const std::string& symbol) const { return symbols_.at(symbol); }

  // The crash with the stack from kStack up; see the fixture's comments for
  // each function's frame.
  static constexpr uint32_t kStack = 0x0061FE00;
  X86Dump Crash(uint32_t base, const std::string& modulePath) const {
    const uint32_t S = kStack;
    auto at = [&](const char* symbol) { return base + symbols_.at(symbol); };
    X86Dump d;
    d.eip = at("_crash_fault");
    d.esp = S;
    d.ebp = S + 48;  // outer's frame
    d.stack.assign(32, 0);
    auto put = [&d, S](uint32_t address, uint32_t value) { d.stack[(address - S) / 4] = value; };
    put(S, at("_after_crash"));        // crash: no push, the return address at esp
    put(S + 28, 0x0BADF00D);           // middle: the ebx it saved, 24 bytes above its esp
    put(S + 32, at("_after_middle"));  // middle's return address
    put(S + 36, 7);                    // outer: the argument it pushed
    put(S + 48, 0);                    // outer: the ebp it saved (bottom keeps none)
    put(S + 52, at("_after_outer"));
    put(S + 64, at("_crash"));         // code, but no call before it: the scan passes it
    put(S + 72, 0x12345678);
    put(S + 84, at("_after_bottom"));  // bottom: 28 bytes of locals, then this
    put(S + 100, at("_mainCRTStartup") + 5);  // top: 12 bytes, then the return after "call _top"
    d.modules = {{base, size_, stamp_, modulePath}};
    return d;
  }

 private:
  uint32_t stamp_ = 0, size_ = 0;
  std::map<std::string, uint32_t> symbols_;
};

}  // namespace crash::testing
