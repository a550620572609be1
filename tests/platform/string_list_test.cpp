/*
 * Exercises the string list through its entries' order and its index checks. One test edits a
 * single list step by step, so each comparison relies on the edits before it. The other gives Get,
 * Put and Delete the same bad index and expects the same error from each, with the list unchanged.
 */
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace kupec {
namespace {

TEST(StringList, KeepsOrderThroughAddPutAndDelete) {
  TStringList list;
  EXPECT_EQ(list.Count(), 0);
  list.Add("zbozi=Gun Coolant");
  // The explicit length keeps the embedded zero byte, which must survive storage as ordinary
  // content.
  list.Add(std::string("a\0b", 3));
  list.Add("");
  list.Add("last");
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Get(1), std::string("a\0b", 3));
  list.Put(2, "middle");
  list.Delete(0);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{std::string("a\0b", 3), "middle", "last"}));
  list.Delete(2);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{std::string("a\0b", 3), "middle"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringList, IndexOutsideTheListRaisesWithTheIndexInTheMessage) {
  struct IndexCase {
    int count;  // entries in the list
    int index;
    const char* message;
  };
  const IndexCase cases[] = {
      {0, 0, "List index out of bounds (0)"},
      {0, -1, "List index out of bounds (-1)"},
      {3, 3, "List index out of bounds (3)"},
      {3, 4, "List index out of bounds (4)"},
      {3, -1, "List index out of bounds (-1)"},
      {3, INT_MAX, "List index out of bounds (2147483647)"},
      {3, INT_MIN, "List index out of bounds (-2147483648)"},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.message);
    TStringList list;
    for (int i = 0; i < c.count; ++i) list.Add("line " + std::to_string(i));
    // Taken before the three operations, which share this list: a Put or Delete that changed an
    // entry before raising would show in the comparison after the loop.
    const std::vector<std::string> before = list.Items();
    const std::function<void()> operations[] = {
        [&] { list.Get(c.index); },
        [&] { list.Put(c.index, "x"); },
        [&] { list.Delete(c.index); },
    };
    for (const auto& operation : operations) {
      try {
        operation();
        ADD_FAILURE() << "no error raised";
      } catch (const EListError& error) {
        EXPECT_STREQ(error.ClassName(), "EStringListError");
        EXPECT_EQ(error.Message(), c.message);
        // The handler catches the base class, so the cast proves the object's real type apart from
        // the name it reports.
        EXPECT_NE(dynamic_cast<const EStringListError*>(&error), nullptr);
      }
    }
    EXPECT_EQ(list.Items(), before);
  }
}

}  // namespace
}  // namespace kupec
