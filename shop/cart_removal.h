// Which lines of a cart remain after a removal request.
#pragma once

#include <string>
#include <vector>

#include "platform/string_list.h"

namespace kupec {

// The removal form posts the ticked entries' checkbox fields ("000A=yes") in
// rising entry order, then its button. For each field position c but the
// last field's: when characters 6 to 8 of the field are "yes", its first four
// characters are read as a hexadecimal entry index v, and the three lines at
// 3 * (v - c) of the list as it then stands are deleted (c earlier removals
// have moved later entries down by c). Fields without "yes" there remove
// nothing but still count.
//
// Every error is raised before anything is decided: EConvertError for an
// index that is no hexadecimal text (the message shows it with its "$"),
// EStringListError "List index out of bounds (<3d>)" for a deletion outside
// the list. Linear in fields + lines for the bodies a browser posts (rising
// entries); O((fields + lines) log lines) whatever the request holds.
std::vector<std::string> RemoveTickedEntries(std::vector<std::string> lines,
                                             const TStringList& fields);

}  // namespace kupec
