// Tables of cases over a valid value: each row changes a copy of it and names
// the error text the change must give, so a failure names its row.
//
//   testkit::checkRows<Input>(validInput(),
//                             {{"valid", [](auto&) {}, ""},
//                              {"no id", [](auto& in) { in.id.clear(); }, "id is required"}},
//                             [](const auto& in) { return in.Validate(); });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace testkit {

// The error text of result, or "" on success, so a table compares one string.
template <class T>
std::string errorText(const base::Result<T>& result);

// One case: a change to the valid value and the error text it must give
// ("" for success).
template <class T>
struct Row {
  std::string name;
  std::function<void(T&)> change;
  std::string want;
};

// Applies each row to its own copy of valid and compares the error text of
// check(copy) with the row's want. check returns a base::Result of any type.
template <class T, class Check>
void checkRows(const T& valid, const std::vector<Row<T>>& rows, Check check);

// The check of most tables: the record's own Validate().
inline constexpr auto validateRecord = [](const auto& record) { return record.Validate(); };

// ---- implementation details ----

template <class T>
std::string errorText(const base::Result<T>& result) {
  return result ? std::string() : result.error().text();
}

template <class T, class Check>
void checkRows(const T& valid, const std::vector<Row<T>>& rows, Check check) {
  for (const auto& row : rows) {
    T value = valid;
    row.change(value);
    EXPECT_EQ(errorText(check(value)), row.want) << row.name;
  }
}

}  // namespace testkit
