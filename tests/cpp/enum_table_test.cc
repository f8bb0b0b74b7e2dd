/*
 * Checks is_enum_table at compile time with tables that are in order, swapped, too short and
 * numbered from 1. The static_asserts do the work, so a wrong answer stops the build and the run
 * itself has nothing left to test.
 */
#include "enum_table.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

enum class Colour { Red, Green, Blue };

struct Row {
  Colour colour;
  const char* name;
};

constexpr Row kGood[] = {{.colour = Colour::Red, .name = "red"},
                         {.colour = Colour::Green, .name = "green"},
                         {.colour = Colour::Blue, .name = "blue"}};
constexpr Row kSwapped[] = {{.colour = Colour::Red, .name = "red"},
                            {.colour = Colour::Blue, .name = "blue"},
                            {.colour = Colour::Green, .name = "green"}};
constexpr Row kShort[] = {{.colour = Colour::Red, .name = "red"},
                          {.colour = Colour::Green, .name = "green"}};

enum class Wire { One = 1, Two = 2 };
struct WireRow {
  Wire value;
};
constexpr WireRow kWire[] = {{.value = Wire::One}, {.value = Wire::Two}};

TEST(EnumTable, AcceptsOnlyOneRowPerValueInOrder) {
  static_assert(is_enum_table(kGood, &Row::colour, 3));
  static_assert(!is_enum_table(kSwapped, &Row::colour, 3));
  static_assert(!is_enum_table(kShort, &Row::colour, 3));  // a value without its row
  // Three rows in the right places still fail when the enumeration is said to have 4 values.
  static_assert(!is_enum_table(kGood, &Row::colour, 4));
  // Tables of enumerations numbered from 1 say so.
  static_assert(is_enum_table(kWire, &WireRow::value, 2, 1));
  // Without the last argument row 0 must hold number 0, but Wire::One is 1.
  static_assert(!is_enum_table(kWire, &WireRow::value, 2));
  SUCCEED();
}

}  // namespace
}  // namespace korvane
