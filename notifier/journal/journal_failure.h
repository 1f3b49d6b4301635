// Why a journal, or the directory of journals, could not be read or written.
#pragma once

#include "notifier/base/failure.h"

namespace notifier {

enum class JournalFault {
  kUnreadable,  // a journal or the directory cannot be read, or a journal is no regular file
  kNoRecord,    // a journal holds no whole line: made, and cut off before its first record
  kDamaged,     // a line of a journal is not a record, or not one in its place
  kUnwritable,  // a journal cannot be made, opened, written or synced
};
using JournalFailure = Failure<JournalFault>;

}  // namespace notifier
