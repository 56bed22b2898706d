// The built-in modules that stand in for the Windows libraries on Linux.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dump/dump_writer.h"
#include "platform/linux/minidump/minidump_entry.h"
#include "platform/os.h"

namespace crash {
namespace {

// Loads dbghelp and rpcrt4 by name through SystemOs(), looks up entries in them and checks the
// result or the last error of each step. A handle from LoadLibraryW is needed for every lookup,
// and an address found that way is cast to its function type before it is called, as the UUID test
// does. The refusals cover unknown modules, unknown entries and values that are not handles.
TEST(BuiltInModulesTest, DbghelpOffersTheLinuxMinidumpWriter) {
  Os& os = SystemOs();
  Handle dbghelp = os.LoadLibraryW(u"dbghelp.dll");
  ASSERT_NE(dbghelp, nullptr);
  EXPECT_EQ(os.GetProcAddress(dbghelp, "MiniDumpWriteDump"),
            reinterpret_cast<void*>(&linux_impl::LinuxMiniDumpWriteDump));
  // Module names ignore case, and a bare name means its ".dll".
  EXPECT_EQ(os.LoadLibraryW(u"DbgHelp.DLL"), dbghelp);
  EXPECT_EQ(os.LoadLibraryW(u"dbghelp"), dbghelp);

  // UuidCreate is an entry of rpcrt4, so this shows that each module answers only for its own
  // entries.
  EXPECT_EQ(os.GetProcAddress(dbghelp, "UuidCreate"), nullptr);
  EXPECT_EQ(os.GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(os.GetProcAddress(dbghelp, "MiniDumpReadDumpStream"), nullptr);
  EXPECT_EQ(os.GetLastError(), ERROR_PROC_NOT_FOUND);

  // Freeing more often than loading is harmless; the module can be loaded again.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(os.FreeLibrary(dbghelp));
  Handle again = os.LoadLibraryW(u"dbghelp.dll");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(os.GetProcAddress(again, "MiniDumpWriteDump"), nullptr);
  EXPECT_TRUE(os.FreeLibrary(again));
}

TEST(BuiltInModulesTest, UnknownModulesAndEntriesAreNotFound) {
  Os& os = SystemOs();
  for (const char16_t* name : {u"verifier.dll", u"kernel32.dll", u"", u"dbghelp.dll.bak", u"./dbghelp.dll"}) {
    // Clearing the error first proves that the code checked below was set by this load and not
    // left over from the previous name.
    os.SetLastError(0);
    EXPECT_EQ(os.LoadLibraryW(name), nullptr);
    EXPECT_EQ(os.GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  EXPECT_EQ(os.LoadLibraryW(nullptr), nullptr);

  Handle rpcrt4 = os.LoadLibraryW(u"rpcrt4.dll");
  ASSERT_NE(rpcrt4, nullptr);
  EXPECT_EQ(os.GetProcAddress(rpcrt4, "MiniDumpWriteDump"), nullptr);
  EXPECT_EQ(os.GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(os.GetProcAddress(rpcrt4, nullptr), nullptr);

  // Something that is not a module handle is refused, not followed.
  Handle notAModule = reinterpret_cast<Handle>(0x1234);
  EXPECT_EQ(os.GetProcAddress(notAModule, "UuidCreate"), nullptr);
  EXPECT_EQ(os.GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(os.FreeLibrary(notAModule));
  EXPECT_FALSE(os.FreeLibrary(nullptr));
  EXPECT_TRUE(os.FreeLibrary(rpcrt4));
}

TEST(BuiltInModulesTest, UuidCreateGivesFreshVersion4Uuids) {
  Os& os = SystemOs();
  Handle rpcrt4 = os.LoadLibraryW(u"rpcrt4.dll");
  ASSERT_NE(rpcrt4, nullptr);
  auto create = reinterpret_cast<UuidCreateFn>(os.GetProcAddress(rpcrt4, "UuidCreate"));
  ASSERT_NE(create, nullptr);
  std::set<std::u16string> seen;
  for (int i = 0; i < 500; ++i) {
    UUID uuid{};
    ASSERT_EQ(create(&uuid), 0);
    const std::u16string text = FormatUuidText(uuid);
    ASSERT_EQ(text.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits with hyphens between them. The third group starts
    // at 8 + 1 + 4 + 1 = 14 with the version digit, the fourth at 14 + 4 + 1 = 19 with the
    // variant, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[14], u'4') << "version";
    EXPECT_NE(std::u16string(u"89ab").find(text[19]), std::u16string::npos) << "variant";
    EXPECT_TRUE(seen.insert(text).second) << "a UUID came twice";
  }
  // A null target must be reported through a nonzero status instead of being written to.
  EXPECT_NE(create(nullptr), 0);
  os.FreeLibrary(rpcrt4);
}

}  // namespace
}  // namespace crash
