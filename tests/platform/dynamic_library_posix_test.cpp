// Binding a table of exports from a library opened at run time: every row
// filled in order, the first missing export named with the system's reason.
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using StrlenFn = std::size_t(const char*);
using AbsFn = int(int);

TEST(DynamicLibraryBind, FillsEveryRowAndStopsAtTheFirstMissingExport) {
  auto libc = platform::DynamicLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text;

  StrlenFn* length = nullptr;
  AbsFn* absolute = nullptr;
  const platform::Export whole[] = {{"strlen", length}, {"abs", absolute}};
  ASSERT_TRUE(libc->bind(whole));
  ASSERT_NE(length, nullptr);
  ASSERT_NE(absolute, nullptr);
  EXPECT_EQ(length("sonvale"), 7u);
  EXPECT_EQ(absolute(-5), 5);

  StrlenFn* before = nullptr;
  StrlenFn* missing = nullptr;
  AbsFn* after = nullptr;
  const platform::Export broken[] = {
      {"strlen", before}, {"sonvale_nao_existe", missing}, {"no_such_export_either", missing}, {"abs", after}};
  auto bound = libc->bind(broken);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().name, "sonvale_nao_existe");
  EXPECT_NE(bound.error().error.text.find("sonvale_nao_existe"), std::string::npos) << bound.error().error.text;
  EXPECT_EQ(before, length) << "the rows before the missing one are filled";
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(after, nullptr) << "the rows after it are left alone";
}

}  // namespace
