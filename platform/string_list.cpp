/*
 * Builds the index error outside the header, keeping the inline check in each accessor small.
 */
#include "platform/string_list.h"

#include "platform/integer_text.h"

namespace kupec {

void TStringList::RaiseIndexError(int index) {
  std::string message = "List index out of bounds (";
  AppendDecimal(message, index);
  message += ')';
  throw EStringListError(std::move(message));
}

}  // namespace kupec
